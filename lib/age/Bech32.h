// SPDX-License-Identifier: GPL-3.0-or-later
// Bech32 (BIP 173, checksum constant 1) as age uses it: no length limit, one case per string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Error.h"
#include "age/SecretBytes.h"

namespace keyfern::age {

struct Bech32Data {
  std::string hrp;   // as written in the string (its case is kept)
  SecretBytes data;  // the 8-bit payload (may be a secret key)
};

// Encodes with a lower-case HRP; the result is lower case.
std::string Bech32Encode(std::string_view hrp, const std::uint8_t* data, std::size_t n);
// Decodes a string of one case. Errors never quote the string.
Result<Bech32Data> Bech32Decode(std::string_view s);

}  // namespace keyfern::age
