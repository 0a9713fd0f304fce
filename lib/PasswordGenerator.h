// SPDX-License-Identifier: GPL-3.0-or-later
// Random passwords for the editor's generator dialog.
#pragma once

#include <cstdint>
#include <string>

#include "Error.h"

namespace keyfern {

// Letters and digits, 62 characters, in this order.
inline constexpr char kPasswordAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The same followed by 27 symbols, 89 characters.
inline constexpr char kPasswordAlphabetWithSymbols[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+[]{}|;:,.<>/?";

// Each character is an independent, exactly uniform draw from the system's
// cryptographic random source. Length 0 gives ""; a negative length is refused.
Result<std::string> GeneratePassword(std::int64_t length, bool includeSymbols);

}  // namespace keyfern
