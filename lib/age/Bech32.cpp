// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/Bech32.h"

#include <array>
#include <span>
#include <vector>

#include "SecureMemory.h"

#include "ScopeGuard.h"
#include "Security.h"

namespace keyfern::age {

namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint32_t polymod(std::span<const std::uint8_t> values) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

std::vector<std::uint8_t> hrpExpand(std::string_view hrp) {
  std::vector<std::uint8_t> r;
  r.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) r.push_back(static_cast<std::uint8_t>(c) >> 5);
  r.push_back(0);
  for (char c : hrp) r.push_back(static_cast<std::uint8_t>(c) & 31);
  return r;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Bech32Encode(std::string_view hrp, const std::uint8_t* data, std::size_t n) {
  std::string lhrp;
  for (char c : hrp) lhrp.push_back(lower(c));
  // Regroup 8-bit bytes into 5-bit values, padding the last group with zero bits.
  // The 5-bit groups are the key in another form: locked memory, zeroed when released.
  LockedBytes values;
  values.reserve(n * 8 / 5 + 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      values.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) values.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  const std::vector<std::uint8_t> prefix = hrpExpand(lhrp);
  LockedBytes chkInput;
  chkInput.reserve(prefix.size() + values.size() + 6);
  chkInput.assign(prefix.begin(), prefix.end());
  chkInput.insert(chkInput.end(), values.begin(), values.end());
  chkInput.insert(chkInput.end(), 6, 0);
  std::uint32_t mod = polymod(chkInput) ^ 1;
  std::string out = lhrp;
  out.push_back('1');
  out.reserve(out.size() + values.size() + 6);
  for (std::uint8_t v : values) out.push_back(kCharset[v]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  acc = 0;
  return out;
}

Result<Bech32Data> Bech32Decode(std::string_view s) {
  bool hasLower = false, hasUpper = false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return Error::New("invalid character in bech32 string");
    if (c >= 'a' && c <= 'z') hasLower = true;
    if (c >= 'A' && c <= 'Z') hasUpper = true;
  }
  if (hasLower && hasUpper) return Error::New("mixed case in bech32 string");
  std::size_t sep = s.rfind('1');
  if (sep == std::string_view::npos || sep == 0) return Error::New("bech32 string has no separator or prefix");
  if (s.size() - sep - 1 < 6) return Error::New("bech32 string is too short");
  std::string lhrp;
  for (char c : s.substr(0, sep)) lhrp.push_back(lower(c));
  std::vector<std::uint8_t> values;
  values.reserve(s.size() - sep - 1);
  // The values and the checksum input are the secret key in 5-bit form: cleared on every way out.
  auto burnValues = ScopeExit([&] { Burn(values.data(), values.size()); });
  for (char c : s.substr(sep + 1)) {
    const char* pos = nullptr;
    for (const char* p = kCharset; *p; ++p)
      if (*p == lower(c)) pos = p;
    if (!pos) return Error::New("invalid character in bech32 data");
    values.push_back(static_cast<std::uint8_t>(pos - kCharset));
  }
  std::vector<std::uint8_t> chkInput = hrpExpand(lhrp);
  chkInput.insert(chkInput.end(), values.begin(), values.end());
  auto burnChk = ScopeExit([&] { Burn(chkInput.data(), chkInput.size()); });
  if (polymod(chkInput) != 1) return Error::New("invalid bech32 checksum");
  // The checksum stays in the vector so that it is cleared with the data.
  const std::size_t dataValues = values.size() - 6;
  Bech32Data out;
  out.hrp = std::string(s.substr(0, sep));
  SecretBytes data(dataValues * 5 / 8);
  std::size_t k = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataValues; ++i) {
    acc = (acc << 5) | values[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      data[k++] = static_cast<std::uint8_t>((acc >> bits) & 0xff);
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 4 || acc != 0) return Error::New("invalid bech32 padding");
  out.data = std::move(data);
  return out;
}

}  // namespace keyfern::age
