// SPDX-License-Identifier: GPL-3.0-or-later
// Standard-alphabet base64 in the two forms age uses: unpadded (header) and padded (armour).
// Decoders are strict: canonical encodings only, no whitespace, anything else is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Bytes.h"

namespace keyfern::age {

std::string Base64EncodeRaw(const std::uint8_t* p, std::size_t n);
inline std::string Base64EncodeRaw(const Bytes& b) { return Base64EncodeRaw(b.data(), b.size()); }
// Decodes canonical unpadded base64; nullopt for anything else.
std::optional<Bytes> Base64DecodeRaw(std::string_view s);

std::string Base64EncodePadded(const std::uint8_t* p, std::size_t n);
// Decodes canonical padded base64 (length a multiple of 4); appends to out. False on any defect.
bool Base64DecodePadded(std::string_view s, Bytes& out);

}  // namespace keyfern::age
