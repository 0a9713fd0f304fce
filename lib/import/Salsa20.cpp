// SPDX-License-Identifier: GPL-3.0-or-later
#include "Salsa20.h"

#include <cstring>

#include "Security.h"

namespace keyfern::import {

namespace {

std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

// quarterround on x[a], x[b], x[c], x[d].
void qr(std::uint32_t* x, int a, int b, int c, int d) {
  x[b] ^= rotl(x[a] + x[d], 7);
  x[c] ^= rotl(x[b] + x[a], 9);
  x[d] ^= rotl(x[c] + x[b], 13);
  x[a] ^= rotl(x[d] + x[c], 18);
}

// "expand 32-byte k"
constexpr std::uint8_t kSigma[16] = {'e', 'x', 'p', 'a', 'n', 'd', ' ', '3', '2', '-', 'b', 'y', 't', 'e', ' ', 'k'};

}  // namespace

void Salsa20QuarterRound(std::uint32_t y[4]) { qr(y, 0, 1, 2, 3); }

void Salsa20Hash(const std::uint8_t in[64], std::uint8_t out[64]) {
  std::uint32_t x[16], z[16];
  for (int i = 0; i < 16; ++i) x[i] = z[i] = load32(in + 4 * i);
  for (int round = 0; round < 10; ++round) {
    // columnround
    qr(z, 0, 4, 8, 12);
    qr(z, 5, 9, 13, 1);
    qr(z, 10, 14, 2, 6);
    qr(z, 15, 3, 7, 11);
    // rowround
    qr(z, 0, 1, 2, 3);
    qr(z, 5, 6, 7, 4);
    qr(z, 10, 11, 8, 9);
    qr(z, 15, 12, 13, 14);
  }
  for (int i = 0; i < 16; ++i) store32(out + 4 * i, z[i] + x[i]);
  Burn(x, sizeof x);
  Burn(z, sizeof z);
}

Salsa20::Salsa20(const std::uint8_t key[32], const std::uint8_t nonce[8]) {
  // The input block: sigma0, k0..k3, sigma1, n0, n1, counter (2 words), sigma2, k4..k7, sigma3.
  std::memcpy(&input_[0], kSigma, 4);
  std::memcpy(&input_[4], key, 16);
  std::memcpy(&input_[20], kSigma + 4, 4);
  std::memcpy(&input_[24], nonce, 8);
  std::memcpy(&input_[40], kSigma + 8, 4);
  std::memcpy(&input_[44], key + 16, 16);
  std::memcpy(&input_[60], kSigma + 12, 4);
}

Salsa20::~Salsa20() {
  Burn(input_.data(), input_.size());
  Burn(block_.data(), block_.size());
}

void Salsa20::nextBlock() {
  for (int i = 0; i < 8; ++i) input_[32 + i] = std::uint8_t(counter_ >> (8 * i));
  Salsa20Hash(input_.data(), block_.data());
  ++counter_;
  used_ = 0;
}

void Salsa20::Apply(std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (used_ == 64) nextBlock();
    p[i] ^= block_[used_++];
  }
}

}  // namespace keyfern::import
