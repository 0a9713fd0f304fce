// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/Base64.h"

#include <array>

namespace keyfern::age {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

void encodeInto(const std::uint8_t* p, std::size_t n, std::string& out, bool pad) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
}

// Decodes unpadded characters; rejects non-alphabet bytes, length % 4 == 1 and non-zero spare bits.
bool decodeInto(std::string_view s, Bytes& out) {
  if (s.size() % 4 == 1) return false;
  out.reserve(out.size() + s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return acc == 0;  // the spare bits of the last character must be zero
}

}  // namespace

std::string Base64EncodeRaw(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  encodeInto(p, n, out, false);
  return out;
}

std::optional<Bytes> Base64DecodeRaw(std::string_view s) {
  Bytes out;
  if (!decodeInto(s, out)) return std::nullopt;
  return out;
}

std::string Base64EncodePadded(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  encodeInto(p, n, out, true);
  return out;
}

bool Base64DecodePadded(std::string_view s, Bytes& out) {
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
  std::string_view body = s.substr(0, s.size() - pad);
  // Padding may only complete the last group; "=" anywhere else is not in the alphabet.
  if (pad == 2 && body.size() % 4 != 2) return false;
  if (pad == 1 && body.size() % 4 != 3) return false;
  return decodeInto(body, out);
}

}  // namespace keyfern::age
