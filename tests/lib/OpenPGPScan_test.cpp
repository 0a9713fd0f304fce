// SPDX-License-Identifier: GPL-3.0-or-later
#include "OpenPGPScan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace keyfern;

namespace {

std::vector<SessionKeyPacket> Scan(const std::vector<std::uint8_t>& data) {
  std::size_t pos = 0;
  return ScanSessionKeyPackets([&](std::uint8_t* buf, std::size_t n) {
    std::size_t k = std::min(n, data.size() - pos);
    std::copy(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + k), buf);
    pos += k;
    return k;
  });
}

// A version 3 session key packet body for this key ID, RSA, with a short fake MPI.
std::vector<std::uint8_t> Body(std::uint64_t id) {
  std::vector<std::uint8_t> b{3};
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  b.insert(b.end(), {1, 0, 8, 0xAB});
  return b;
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(OpenPGPScanTest, ReadsOldAndNewHeadersUpToTheEncryptedData) {
  auto body1 = Body(0x0123456789ABCDEFull), body2 = Body(0);
  std::vector<std::uint8_t> oldHeader{0x84, static_cast<std::uint8_t>(body1.size())};      // old format, tag 1
  std::vector<std::uint8_t> newHeader{0xC1, 0xFF, 0, 0, 0, static_cast<std::uint8_t>(body2.size())};  // 4-octet length
  std::vector<std::uint8_t> marker{0xCA, 0x03, 'P', 'G', 'P'};                              // marker packet, passed over
  std::vector<std::uint8_t> seipd{0xD2, 0x02, 1, 0};                                        // tag 18 ends the scan
  std::vector<std::uint8_t> after = newHeader + Body(0x1111111111111111ull);
  auto msg = marker + oldHeader + body1 + newHeader + body2 + seipd + after;
  auto packets = Scan(msg);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].keyId, 0x0123456789ABCDEFull);
  EXPECT_EQ(packets[0].keyIdOffset, marker.size() + 2 + 1);
  EXPECT_EQ(packets[1].keyId, 0u);
  EXPECT_EQ(packets[1].keyIdOffset, marker.size() + 2 + body1.size() + 6 + 1);
}

TEST(OpenPGPScanTest, StopsQuietlyAtWhatItCannotParse) {
  auto body = Body(42);
  std::vector<std::uint8_t> header{0xC1, static_cast<std::uint8_t>(body.size())};
  auto one = header + body;
  EXPECT_TRUE(Scan({}).empty());
  EXPECT_TRUE(Scan({'-', '-', '-'}).empty());                       // armour: top bit clear
  EXPECT_TRUE(Scan(std::vector<std::uint8_t>(one.begin(), one.end() - 3)).empty());  // truncated body
  EXPECT_EQ(Scan(one + std::vector<std::uint8_t>{0xC1, 0x40}).size(), 1u);       // truncated second packet
  EXPECT_EQ(Scan(one + std::vector<std::uint8_t>{0x80}).size(), 1u);             // tag 0
  // A partial-length packet is passed over chunk by chunk.
  std::vector<std::uint8_t> partial{0xCB, 0xE1, 'a', 'b', 0x01, 'c'};          // literal: 2 bytes, then 1
  EXPECT_EQ(Scan(partial + one).size(), 1u);
}
