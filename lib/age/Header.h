// SPDX-License-Identifier: GPL-3.0-or-later
// The age v1 header: version line, stanzas and the MAC line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Bytes.h"
#include "Error.h"
#include "age/ByteReader.h"
#include "age/SecretBytes.h"
#include "age/Stanza.h"

namespace keyfern::age {

constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
// Bounds on hostile input: the whole header and its stanza count.
constexpr std::size_t kMaxHeaderSize = 4 << 20;
constexpr std::size_t kMaxStanzas = 20000;

class Header {
 public:
  std::vector<Stanza> stanzas;
  std::array<std::uint8_t, 32> mac{};

  // Parses the header at the start of data, exactly by the grammar. consumed receives its length
  // (through the LF of the MAC line); the bytes after it are the payload.
  static Result<Header> Parse(std::string_view data, std::size_t* consumed = nullptr);
  // Reads only the header bytes from the reader. Bytes read past the header (the start of the
  // payload) go to leftover. Never reads more than kMaxHeaderSize plus one block. A MemoryReader
  // is parsed in place and left just past the header (leftover empty).
  static Result<Header> Read(ByteReader& in, Bytes* leftover = nullptr);
  // Reads the header of a file without touching its payload.
  static Result<Header> ReadFile(const std::string& path);

  // The header bytes through "---" (what the MAC covers).
  std::string MacInput() const;
  // The complete header, MAC line included. A parsed header serialises to its original bytes.
  std::string Serialize() const;
  // The header text (same as Serialize).
  std::string Text() const { return Serialize(); }

  // Computes and stores the MAC for this file key.
  Error Seal(const SecretBytes& fileKey);
  // Checks the MAC in constant time.
  Error VerifyMac(const SecretBytes& fileKey) const;
};

}  // namespace keyfern::age
