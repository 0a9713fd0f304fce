// SPDX-License-Identifier: GPL-3.0-or-later
// Bech32 decoding of arbitrary strings: whatever decodes re-encodes to the same string
// (lower-cased), and the encoder's output of arbitrary bytes always decodes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "age/Bech32.h"

using namespace keyfern::age;

namespace {
std::string lowered(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = Bech32Decode(in);
  if (d.ok() && Bech32Encode(d->hrp, d->data.data(), d->data.size()) != lowered(in)) std::abort();

  // The first byte picks the HRP length; the rest is the payload.
  if (size == 0) return 0;
  const std::size_t hrpLen = 1 + data[0] % 8;
  if (size < 1 + hrpLen) return 0;
  std::string hrp;
  for (std::size_t i = 1; i <= hrpLen; ++i) hrp.push_back(static_cast<char>('a' + data[i] % 26));
  const std::string enc = Bech32Encode(hrp, data + 1 + hrpLen, size - 1 - hrpLen);
  auto back = Bech32Decode(enc);
  if (!back.ok() || back->hrp != hrp || back->data.size() != size - 1 - hrpLen) std::abort();
  for (std::size_t i = 0; i < back->data.size(); ++i)
    if (back->data.data()[i] != data[1 + hrpLen + i]) std::abort();
  return 0;
}
