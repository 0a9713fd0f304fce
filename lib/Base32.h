// SPDX-License-Identifier: GPL-3.0-or-later
// Base32 with the RFC 4648 alphabet (A-Z, 2-7), as one-time code seeds are written.
#pragma once

#include <string>
#include <string_view>

#include "Bytes.h"
#include "Error.h"

namespace keyfern {

// Decodes base32 as authenticator apps accept it: letters in either case, "=" padding
// at the end optional, and blanks (spaces, tabs) anywhere ignored, since seeds are often
// shown in groups of four. A text whose last character would carry no whole byte (a
// length of 1, 3 or 6 after a multiple of 8) is refused: no encoder writes one, so it
// is a typing or copying fault. The error names the rule broken, never the text.
Result<Bytes> Base32Decode(std::string_view text);

// Upper case, without padding: the form otpauth:// URIs carry.
std::string Base32Encode(const Bytes& data);

}  // namespace keyfern
