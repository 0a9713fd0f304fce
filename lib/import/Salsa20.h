// SPDX-License-Identifier: GPL-3.0-or-later
// Salsa20/20 with a 256-bit key and a 64-bit nonce, as D. J. Bernstein's specification
// ("Salsa20 specification", 2005) describes it. KeePass databases of format 3.1 hide
// their protected values with its key stream. Not used for anything else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace keyfern::import {

// The core: 64 bytes of output from a 64-byte input (the "Salsa20 hash").
void Salsa20Hash(const std::uint8_t in[64], std::uint8_t out[64]);
// quarterround on four words in place; exposed for the specification's examples.
void Salsa20QuarterRound(std::uint32_t y[4]);

class Salsa20 {
 public:
  Salsa20(const std::uint8_t key[32], const std::uint8_t nonce[8]);
  ~Salsa20();
  Salsa20(const Salsa20&) = delete;
  Salsa20& operator=(const Salsa20&) = delete;
  // XORs the next n bytes of the key stream into p.
  void Apply(std::uint8_t* p, std::size_t n);

 private:
  void nextBlock();
  std::array<std::uint8_t, 64> input_{};
  std::array<std::uint8_t, 64> block_{};
  std::size_t used_ = 64;
  std::uint64_t counter_ = 0;
};

}  // namespace keyfern::import
