// SPDX-License-Identifier: GPL-3.0-or-later
// ASCII armour of age files: strict PEM with the label "AGE ENCRYPTED FILE".
#pragma once

#include <string>
#include <string_view>

#include "Bytes.h"
#include "Error.h"
#include "age/ByteWriter.h"

namespace keyfern::age {

constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";

class Armor {
 public:
  // True when the data (after optional leading whitespace) starts with the BEGIN line.
  static bool IsArmored(std::string_view data);
  static std::string Encode(const std::uint8_t* p, std::size_t n);
  // Decodes strictly: LF or CRLF line ends, lines of exactly 64 characters but the last
  // (1..64), canonical padded base64, no headers, whitespace (at most 1024 bytes) only
  // before BEGIN and after END.
  static Result<Bytes> Decode(std::string_view text);
};

}  // namespace keyfern::age
