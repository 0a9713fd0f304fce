// SPDX-License-Identifier: GPL-3.0-or-later
#include "Base32.h"

#include "Security.h"

namespace keyfern {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

Result<Bytes> Base32Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 5 / 8 + 1);
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t letters = 0;
  bool padding = false;
  auto fail = [&](std::string message) {
    Burn(out);
    buffer = 0;
    return Result<Bytes>(Error::New(std::move(message)));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const int v = valueOf(c);
    if (v < 0) return fail("character " + std::to_string(i + 1) + " is not one of A-Z and 2-7");
    if (padding) return fail("padding (\"=\") before the end");
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    ++letters;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  buffer = 0;
  const std::size_t tail = letters % 8;
  if (tail == 1 || tail == 3 || tail == 6) return fail("its length does not make whole bytes (a character is missing or extra)");
  return out;
}

std::string Base32Encode(const Bytes& data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  buffer = 0;
  return out;
}

}  // namespace keyfern
