// SPDX-License-Identifier: GPL-3.0-or-later
// Bech32 key strings, strict base64 and armour.
#include <gtest/gtest.h>

#include "age/Age.h"

using namespace keyfern;
using namespace keyfern::age;

namespace {

constexpr const char* kIdentity = "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";
constexpr const char* kRecipient = "age1xmwwc06ly3ee5rytxm9mflaz2u56jjj36s0mypdrwsvlul66mv4q47ryef";

TEST(Bech32, IdentityDerivesKnownRecipientAndRoundTrips) {
  auto id = KeyIdentity::Parse(kIdentity);
  ASSERT_TRUE(id.ok()) << id.err.Message();
  EXPECT_EQ((*id)->Recipient()->String(), kRecipient);
  EXPECT_EQ((*id)->String(), kIdentity);
  auto r = KeyRecipient::Parse(kRecipient);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->String(), kRecipient);
}

TEST(Bech32, LongStringsHaveNoLengthLimit) {
  Bytes data(1216);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::string s = Bech32Encode("age1pq", data.data(), data.size());
  EXPECT_EQ(s.size(), 1959u);
  auto d = Bech32Decode(s);
  ASSERT_TRUE(d.ok()) << d.err.Message();
  EXPECT_EQ(d->hrp, "age1pq");  // the separator is the last "1"
  EXPECT_EQ(Bytes(d->data.bytes().begin(), d->data.bytes().end()), data);
}

TEST(Bech32, RejectsDefects) {
  std::string good = kRecipient;
  std::string flipped = good;
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  std::string mixed = good;
  mixed[5] = static_cast<char>(std::toupper(mixed[5]));
  const std::string cases[] = {
      flipped,                   // checksum
      mixed,                     // mixed case
      good.substr(0, 60),        // truncated
      "age1",                    // no data
      "agexmwwc06ly3ee5",        // no separator
      good + "q",                // extra character
      "age1xmwwc06ly3ee5rytxm9mflaz2u56jjj36s0mypdrwsvlul66mv4q47ryeb",  // wrong checksum char
  };
  for (const auto& c : cases) EXPECT_FALSE(Bech32Decode(c).ok()) << c;
}

TEST(Bech32, KeyStringsAreCaseStrict) {
  std::string lowerId = kIdentity;
  for (auto& c : lowerId) c = static_cast<char>(std::tolower(c));
  std::string upperRcpt = kRecipient;
  for (auto& c : upperRcpt) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(KeyIdentity::Parse(lowerId).ok());
  EXPECT_FALSE(KeyRecipient::Parse(upperRcpt).ok());
  // The right prefix on the wrong kind of payload is refused too.
  EXPECT_FALSE(KeyRecipient::Parse(Bech32Encode("age", Bytes(31).data(), 31)).ok());
}

TEST(Bech32, ErrorsNeverQuoteKeyMaterial) {
  std::string broken = kIdentity;
  broken[30] = broken[30] == 'Q' ? 'P' : 'Q';
  auto id = KeyIdentity::Parse(broken);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.err.Message().find(broken.substr(16, 20)), std::string::npos) << id.err.Message();
}

TEST(Base64, StrictCanonicalUnpadded) {
  EXPECT_EQ(Base64EncodeRaw(ToBytes("v1")), "djE");
  ASSERT_TRUE(Base64DecodeRaw("djE").has_value());
  EXPECT_EQ(*Base64DecodeRaw("djE"), ToBytes("v1"));
  for (const char* bad : {"djE=", "djF", "dj E", "d", "djE\r", "dj\xc3\xa8"}) EXPECT_FALSE(Base64DecodeRaw(bad).has_value()) << bad;
  EXPECT_TRUE(Base64DecodeRaw("").has_value());
}

TEST(Armor, WriterMatchesEncoderAndDecodes) {
  for (std::size_t n : {0u, 1u, 47u, 48u, 49u, 96u, 1000u}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 5);
    Bytes streamed;
    MemoryWriter mem(streamed);
    ArmorWriter w(mem);
    // Uneven writes must not change the output.
    for (std::size_t i = 0; i < n; i += 7) ASSERT_FALSE(w.Write(data.data() + i, std::min<std::size_t>(7, n - i)));
    ASSERT_FALSE(w.Close());
    std::string encoded = Armor::Encode(data.data(), n);
    EXPECT_EQ(std::string(streamed.begin(), streamed.end()), encoded) << n;
    auto back = Armor::Decode(encoded);
    ASSERT_TRUE(back.ok()) << back.err.Message();
    EXPECT_EQ(*back, data);
  }
}

TEST(Armor, RejectsMalformedBlocks) {
  std::string ok = Armor::Encode(reinterpret_cast<const std::uint8_t*>("hello world"), 11);
  ASSERT_TRUE(Armor::Decode(ok).ok());
  const std::string cases[] = {
      "",
      "-----BEGIN AGE ENCRYPTED FILE-----\naGVsbG8gd29ybGQ=\n",                       // no END
      "junk\n" + ok,                                                                    // leading garbage
      ok + "junk",                                                                      // trailing garbage
      "-----BEGIN AGE ENCRYPTED FILE-----\naGVsbG8gd29ybGQ\n-----END AGE ENCRYPTED FILE-----\n",  // no padding
      "-----BEGIN AGE ENCRYPTED FILE-----\naGVsbG8gd29ybGQ= \n-----END AGE ENCRYPTED FILE-----\n",  // trailing space
      std::string(2000, ' ') + ok,                                                      // too much whitespace
  };
  for (const auto& c : cases) EXPECT_FALSE(Armor::Decode(c).ok()) << c;
}

}  // namespace

namespace {

TEST(HybridKeys, KnownIdentityDerivesKnownRecipient) {
  const std::string id = "AGE-SECRET-KEY-PQ-1HZLGZUPT4ETPKDEV8HSGFDCYZ4E522W0A7PU2LHT8EH9W6YLNC3SW78XKG";
  auto parsed = KeyIdentity::Parse(id);
  ASSERT_TRUE(parsed.ok()) << parsed.err.Message();
  EXPECT_EQ((*parsed)->Type(), KeyType::Hybrid);
  EXPECT_EQ((*parsed)->String(), id);
  std::string r = (*parsed)->Recipient()->String();
  EXPECT_EQ(r.size(), 1959u);
  EXPECT_EQ(r.substr(0, 50), "age1pq1z4f9zeapqujpskesfxhujkg525ymk8mep9up4wa7kxs");
  EXPECT_EQ(r.substr(r.size() - 12), "ccjjwu0rnsa3");
  auto back = KeyRecipient::Parse(r);
  ASSERT_TRUE(back.ok()) << back.err.Message();
  EXPECT_EQ((*back)->Type(), KeyType::Hybrid);
  EXPECT_EQ((*back)->String(), r);
}

TEST(HybridKeys, GeneratedKeysHaveTheirStringForms) {
  auto id = KeyIdentity::Generate(KeyType::Hybrid);
  ASSERT_TRUE(id.ok()) << id.err.Message();
  std::string s = (*id)->String();
  EXPECT_EQ(s.size(), 77u);
  EXPECT_EQ(s.rfind("AGE-SECRET-KEY-PQ-1", 0), 0u);
  auto again = KeyIdentity::Parse(s);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Recipient()->String(), (*id)->Recipient()->String());
}

TEST(HybridKeys, RejectsUnreducedKeysAndWrongLengths) {
  auto id = KeyIdentity::Generate(KeyType::Hybrid);
  ASSERT_TRUE(id.ok());
  auto d = Bech32Decode((*id)->Recipient()->String());
  ASSERT_TRUE(d.ok());
  Bytes pk(d->data.bytes().begin(), d->data.bytes().end());
  pk[0] = 0xff;  // first 12-bit coefficient 0x?ff: make it >= 3329
  pk[1] |= 0x0f;
  EXPECT_FALSE(KeyRecipient::Parse(Bech32Encode("age1pq", pk.data(), pk.size())).ok());
  EXPECT_FALSE(KeyRecipient::Parse(Bech32Encode("age1pq", pk.data(), 1215)).ok());
}

}  // namespace
