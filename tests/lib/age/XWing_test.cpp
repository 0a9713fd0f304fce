// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/XWing.h"

#include <gtest/gtest.h>

#include <sstream>

#include "PqVectors.h"
#include "age/MLKEM768.h"

using keyfern::Bytes;
using keyfern::age::XWing;
using namespace keyfern::test;

namespace {

class XWingVector : public ::testing::TestWithParam<int> {
 protected:
  nlohmann::json V() { return ReadJson(VectorsDir() / "xwing" / "test-vectors.json").at(GetParam()); }
};

TEST_P(XWingVector, PublicKeyFromSeed) {
  auto v = V();
  ASSERT_EQ(v.at("seed"), v.at("sk"));
  auto pk = XWing::PublicKey(J(v, "sk"));
  ASSERT_TRUE(pk.ok()) << pk.err.Message();
  EXPECT_EQ(ToHex(*pk), v.at("pk").get<std::string>());
  EXPECT_FALSE(XWing::CheckPublicKey(*pk));
}

TEST_P(XWingVector, DerandomisedEncapsulation) {
  auto v = V();
  auto enc = XWing::EncapsulateDerand(J(v, "pk"), J(v, "eseed"));
  ASSERT_TRUE(enc.ok()) << enc.err.Message();
  EXPECT_EQ(ToHex(enc->ciphertext), v.at("ct").get<std::string>());
  EXPECT_EQ(ToHex(enc->sharedSecret), v.at("ss").get<std::string>());
}

TEST_P(XWingVector, Decapsulation) {
  auto v = V();
  auto ss = XWing::Decapsulate(J(v, "sk"), J(v, "ct"));
  ASSERT_TRUE(ss.ok()) << ss.err.Message();
  EXPECT_EQ(ToHex(*ss), v.at("ss").get<std::string>());
}

TEST_P(XWingVector, ExpandedKeyMatchesSeedForm) {
  auto v = V();
  auto key = XWing::PrivateKey::FromSeed(J(v, "sk"));
  ASSERT_TRUE(key.ok()) << key.err.Message();
  EXPECT_EQ(ToHex(key->PublicKey()), v.at("pk").get<std::string>());
  for (int i = 0; i < 2; ++i) {  // the key is reusable
    auto ss = key->Decapsulate(J(v, "ct"));
    ASSERT_TRUE(ss.ok()) << ss.err.Message();
    EXPECT_EQ(ToHex(*ss), v.at("ss").get<std::string>());
  }
}

INSTANTIATE_TEST_SUITE_P(Draft, XWingVector, ::testing::Values(0, 1, 2));

TEST(XWing, RandomRoundTrip) {
  auto seed = XWing::GenerateSeed();
  ASSERT_TRUE(seed.ok());
  ASSERT_EQ(seed->size(), XWing::kSeedSize);
  auto pk = XWing::PublicKey(*seed);
  ASSERT_TRUE(pk.ok());
  auto a = XWing::Encapsulate(*pk);
  auto b = XWing::Encapsulate(*pk);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->ciphertext, b->ciphertext);
  auto ss = XWing::Decapsulate(*seed, a->ciphertext);
  ASSERT_TRUE(ss.ok());
  EXPECT_EQ(*ss, a->sharedSecret);
  EXPECT_NE(a->sharedSecret, b->sharedSecret);
}

// A changed ciphertext gives a different secret without an error, whichever half changed.
TEST(XWing, TamperedCiphertextGivesAnotherSecret) {
  auto v = ReadJson(VectorsDir() / "xwing" / "test-vectors.json").at(0);
  for (std::size_t pos : {std::size_t{0}, std::size_t{1087}, std::size_t{1088}, std::size_t{1119}}) {
    Bytes ct = J(v, "ct");
    ct[pos] ^= 0x02;
    auto ss = XWing::Decapsulate(J(v, "sk"), ct);
    ASSERT_TRUE(ss.ok()) << "byte " << pos << ": " << ss.err.Message();
    EXPECT_NE(ToHex(*ss), v.at("ss").get<std::string>()) << "byte " << pos;
  }
}

// Low-order X25519 points give an all-zero X25519 secret, which is refused on both sides.
TEST(XWing, AllZeroX25519SecretIsAnError) {
  const std::vector<std::string> lowOrder = {
      std::string(64, '0'),                                                // u = 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // u = 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // u = p - 1
  };
  auto v = ReadJson(VectorsDir() / "xwing" / "test-vectors.json").at(0);
  for (const auto& point : lowOrder) {
    Bytes ct = J(v, "ct");
    const Bytes u = Hex(point);
    std::copy(u.begin(), u.end(), ct.begin() + 1088);
    EXPECT_FALSE(XWing::Decapsulate(J(v, "sk"), ct).ok()) << point;
    auto key = XWing::PrivateKey::FromSeed(J(v, "sk"));
    ASSERT_TRUE(key.ok());
    EXPECT_FALSE(key->Decapsulate(ct).ok()) << point;

    Bytes pk = J(v, "pk");
    std::copy(u.begin(), u.end(), pk.begin() + 1184);
    EXPECT_FALSE(XWing::EncapsulateDerand(pk, J(v, "eseed")).ok()) << point;
  }
}

TEST(XWing, PublicKeyChecks) {
  auto v = ReadJson(VectorsDir() / "xwing" / "test-vectors.json").at(0);
  const Bytes pk = J(v, "pk");
  EXPECT_TRUE(XWing::CheckPublicKey(Bytes(pk.begin(), pk.end() - 1)));
  Bytes longer = pk;
  longer.push_back(0);
  EXPECT_TRUE(XWing::CheckPublicKey(longer));

  // An ML-KEM part with a coefficient >= q.
  std::string text;
  ASSERT_EQ(keyfern::test::Run("gzip -dc '" + (VectorsDir() / "mlkem" / "modulus" / "ML-KEM-768.txt.gz").string() +
                                   "' | head -n 1",
                               &text),
            0);
  text.erase(text.find_last_not_of("\n") + 1);
  Bytes bad = Hex(text);
  bad.insert(bad.end(), pk.end() - 32, pk.end());
  EXPECT_TRUE(XWing::CheckPublicKey(bad));
  EXPECT_FALSE(XWing::Encapsulate(bad).ok());
  EXPECT_FALSE(XWing::EncapsulateDerand(bad, J(v, "eseed")).ok());
}

TEST(XWing, WrongLengthsAreErrors) {
  auto v = ReadJson(VectorsDir() / "xwing" / "test-vectors.json").at(0);
  const Bytes sk = J(v, "sk"), ct = J(v, "ct"), eseed = J(v, "eseed");
  EXPECT_FALSE(XWing::PublicKey(Bytes(31, 1)).ok());
  EXPECT_FALSE(XWing::PublicKey(Bytes(33, 1)).ok());
  EXPECT_FALSE(XWing::Decapsulate(Bytes(sk.begin(), sk.end() - 1), ct).ok());
  EXPECT_FALSE(XWing::Decapsulate(sk, Bytes(ct.begin(), ct.end() - 1)).ok());
  Bytes longCt = ct;
  longCt.push_back(0);
  EXPECT_FALSE(XWing::Decapsulate(sk, longCt).ok());
  EXPECT_FALSE(XWing::EncapsulateDerand(J(v, "pk"), Bytes(eseed.begin(), eseed.end() - 1)).ok());
  EXPECT_FALSE(XWing::PrivateKey::FromSeed(Bytes(31, 1)).ok());
  auto key = XWing::PrivateKey::FromSeed(sk);
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE(key->Decapsulate(longCt).ok());
  EXPECT_FALSE(XWing::PrivateKey().Decapsulate(ct).ok());
}

}  // namespace
