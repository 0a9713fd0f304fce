// SPDX-License-Identifier: GPL-3.0-or-later
// Session-key packet scanning of arbitrary bytes: no crash, no read past the input, and
// every reported key ID lies inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "OpenPGPScan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  auto packets = keyfern::ScanSessionKeyPackets([&](std::uint8_t* buf, std::size_t n) {
    std::size_t k = n < size - pos ? n : size - pos;
    std::memcpy(buf, data + pos, k);
    pos += k;
    return k;
  });
  for (const auto& p : packets) {
    if (p.keyIdOffset + 8 > size) std::abort();
    std::uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id = (id << 8) | data[p.keyIdOffset + static_cast<std::size_t>(i)];
    if (id != p.keyId) std::abort();
  }
  return 0;
}
