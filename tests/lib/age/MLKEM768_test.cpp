// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/MLKEM768.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "PqVectors.h"

using keyfern::Bytes;
using keyfern::age::MLKEM768;
using namespace keyfern::test;

namespace {

fs::path MlkemDir() { return VectorsDir() / "mlkem"; }

struct KnownAnswer {
  const char* file;
  bool hasEncaps;  // ek and m are listed
};

// Encaps/Decaps known answers. The key-generation lines of these files follow the
// draft standard and are not used.
class MlkemKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(MlkemKnownAnswer, EncapsulationAndDecapsulationReproduceTheVector) {
  auto v = ReadNamedHex(MlkemDir() / GetParam().file);
  const Bytes& dk = v.at("dk");
  const Bytes& c = v.at("c");
  const Bytes& k = v.at("K");
  ASSERT_EQ(dk.size(), MLKEM768::kDecapsulationKeySize);

  EXPECT_FALSE(MLKEM768::CheckDecapsulationKey(dk));
  auto dec = MLKEM768::Decapsulate(dk, c);
  ASSERT_TRUE(dec.ok()) << dec.err.Message();
  EXPECT_EQ(ToHex(*dec), ToHex(k));

  if (GetParam().hasEncaps) {
    auto enc = MLKEM768::EncapsulateDerand(v.at("ek"), v.at("m"));
    ASSERT_TRUE(enc.ok()) << enc.err.Message();
    EXPECT_EQ(ToHex(enc->ciphertext), ToHex(c));
    EXPECT_EQ(ToHex(enc->sharedSecret), ToHex(k));
  }
}

INSTANTIATE_TEST_SUITE_P(Cctv, MlkemKnownAnswer,
                         ::testing::Values(KnownAnswer{"intermediate/ML-KEM-768.txt", true},
                                           // needs more than 575 bytes of SHAKE128 for one matrix entry
                                           KnownAnswer{"unluckysample/ML-KEM-768.txt", true},
                                           // the re-encryption check must compare every byte
                                           KnownAnswer{"strcmp/ML-KEM-768.txt", false}));

TEST(MLKEM768, IntermediateVectorImplicitRejectionKeyIsShakeOfZAndCiphertext) {
  auto v = ReadNamedHex(MlkemDir() / "intermediate" / "ML-KEM-768.txt");
  const Bytes& dk = v.at("dk");
  const Bytes z(dk.end() - 32, dk.end());
  EXPECT_EQ(ToHex(Digest("SHAKE256", {z, v.at("c")})), ToHex(v.at("KBar")));

  // Any change to the ciphertext must give exactly J(z || c'), never an error.
  for (std::size_t pos : {std::size_t{0}, std::size_t{500}, MLKEM768::kCiphertextSize - 1}) {
    Bytes c = v.at("c");
    c[pos] ^= 0x01;
    auto k = MLKEM768::Decapsulate(dk, c);
    ASSERT_TRUE(k.ok()) << k.err.Message();
    EXPECT_EQ(ToHex(*k), ToHex(Digest("SHAKE256", {z, c}))) << "byte " << pos;
  }
}

// Final-standard key generation known answer: the plain ML-KEM-768 HPKE entry lists
// the seed d || z and its ek.
TEST(MLKEM768, KeyGenerationMatchesHpkeMlkemEntry) {
  auto c = HpkeCase(0x41, 1, 1);
  // DeriveKeyPair: SHAKE256 over ikm and the KEM's label, 64 bytes.
  const Bytes label = ToBytes(std::string("HPKE-v1KEM") + '\x00' + 'A' + '\x00' + '\x0d' + "DeriveKeyPair" + '\x00' + '@');
  ASSERT_EQ(ToHex(Digest("SHAKE256", {J(c, "ikmR"), label}, 64)), ToHex(J(c, "skRm")));

  auto kp = MLKEM768::KeyFromSeed(J(c, "skRm"));
  ASSERT_TRUE(kp.ok()) << kp.err.Message();
  EXPECT_EQ(ToHex(kp->encapsulationKey), ToHex(J(c, "pkRm")));
  EXPECT_FALSE(MLKEM768::CheckDecapsulationKey(kp->decapsulationKey));

  auto enc = MLKEM768::EncapsulateDerand(kp->encapsulationKey, J(c, "ikmE"));
  ASSERT_TRUE(enc.ok()) << enc.err.Message();
  EXPECT_EQ(ToHex(enc->ciphertext), ToHex(J(c, "enc")));
  EXPECT_EQ(ToHex(enc->sharedSecret), ToHex(J(c, "shared_secret")));

  auto dec = MLKEM768::Decapsulate(kp->decapsulationKey, J(c, "enc"));
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(ToHex(*dec), ToHex(J(c, "shared_secret")));
  auto decSeed = MLKEM768::DecapsulateFromSeed(J(c, "skRm"), J(c, "enc"));
  ASSERT_TRUE(decSeed.ok());
  EXPECT_EQ(ToHex(*decSeed), ToHex(J(c, "shared_secret")));
}

TEST(MLKEM768, EveryUnreducedEncapsulationKeyIsRejected) {
  std::string text;
  ASSERT_EQ(keyfern::test::Run("gzip -dc '" + (MlkemDir() / "modulus" / "ML-KEM-768.txt.gz").string() + "'", &text), 0);
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  const Bytes m(32, 0x42);
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const Bytes ek = Hex(line);
    ASSERT_EQ(ek.size(), MLKEM768::kEncapsulationKeySize);
    EXPECT_TRUE(MLKEM768::CheckEncapsulationKey(ek)) << "line " << count;
    EXPECT_FALSE(MLKEM768::EncapsulateDerand(ek, m).ok()) << "line " << count;
    EXPECT_FALSE(MLKEM768::Encapsulate(ek).ok()) << "line " << count;
    ++count;
  }
  EXPECT_EQ(count, 780);
}

// The accumulated test: keys, ciphertexts and random-ciphertext rejections from a
// SHAKE128 stream, all hashed together (final FIPS 203 values).
void RunAccumulated(int n, const std::string& expected) {
  constexpr std::size_t kPerTest = 32 + 32 + 32 + MLKEM768::kCiphertextSize;
  const Bytes stream = Digest("SHAKE128", {}, kPerTest * n);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  EVP_MD_CTX* acc = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex2(acc, md, nullptr), 1);
  auto absorb = [&](const Bytes& b) { EVP_DigestUpdate(acc, b.data(), b.size()); };
  const std::uint8_t* p = stream.data();
  for (int i = 0; i < n; ++i, p += kPerTest) {
    Bytes seed(p, p + 64);
    auto kp = MLKEM768::KeyFromSeed(seed);
    ASSERT_TRUE(kp.ok());
    auto enc = MLKEM768::EncapsulateDerand(kp->encapsulationKey, Bytes(p + 64, p + 96));
    ASSERT_TRUE(enc.ok());
    auto dec = MLKEM768::Decapsulate(kp->decapsulationKey, enc->ciphertext);
    ASSERT_TRUE(dec.ok());
    ASSERT_EQ(*dec, enc->sharedSecret) << "test " << i;
    auto rej = MLKEM768::Decapsulate(kp->decapsulationKey, Bytes(p + 96, p + kPerTest));
    ASSERT_TRUE(rej.ok());
    absorb(kp->encapsulationKey);
    absorb(kp->decapsulationKey);
    absorb(enc->ciphertext);
    absorb(enc->sharedSecret);
    absorb(*rej);
  }
  Bytes out(32);
  EVP_DigestFinalXOF(acc, out.data(), out.size());
  EVP_MD_CTX_free(acc);
  EVP_MD_free(md);
  EXPECT_EQ(ToHex(out), expected);
}

TEST(MLKEM768, Accumulated100) {
  RunAccumulated(100, "8d65b902f28edc683cebee2872962fd165a4d197c9e24ec74caa4470270df0b7");
}

TEST(MLKEM768, Accumulated10000) {
  RunAccumulated(10000, "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

TEST(MLKEM768, RandomRoundTripAndSeedForm) {
  auto kp = MLKEM768::GenerateKey();
  ASSERT_TRUE(kp.ok());
  EXPECT_FALSE(MLKEM768::CheckEncapsulationKey(kp->encapsulationKey));
  auto enc = MLKEM768::Encapsulate(kp->encapsulationKey);
  ASSERT_TRUE(enc.ok());
  auto enc2 = MLKEM768::Encapsulate(kp->encapsulationKey);
  ASSERT_TRUE(enc2.ok());
  EXPECT_NE(enc->ciphertext, enc2->ciphertext);
  EXPECT_NE(enc->sharedSecret, enc2->sharedSecret);
  auto dec = MLKEM768::Decapsulate(kp->decapsulationKey, enc->ciphertext);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, enc->sharedSecret);
}

// One expanded key decapsulates repeatedly and from several threads at once.
TEST(MLKEM768, ExpandedKeyIsReusableAndSharedAcrossThreads) {
  auto v = ReadNamedHex(MlkemDir() / "unluckysample" / "ML-KEM-768.txt");
  auto key = MLKEM768::PrivateKey::FromDecapsulationKey(v.at("dk"));
  ASSERT_TRUE(key.ok()) << key.err.Message();
  EXPECT_EQ(ToHex(key->EncapsulationKey()), ToHex(v.at("ek")));
  auto seedKey = MLKEM768::PrivateKey::FromSeed(Bytes(64, 3));
  ASSERT_TRUE(seedKey.ok());
  auto seedPair = MLKEM768::KeyFromSeed(Bytes(64, 3));
  ASSERT_TRUE(seedPair.ok());
  EXPECT_EQ(seedKey->EncapsulationKey(), seedPair->encapsulationKey);

  Bytes bad = v.at("c");
  bad[7] ^= 0x80;
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto good = key->Decapsulate(v.at("c"));
        auto rejected = key->Decapsulate(bad);
        if (!good.ok() || *good != v.at("K") || !rejected.ok() || *rejected == v.at("K")) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_FALSE(MLKEM768::PrivateKey().Decapsulate(v.at("c")).ok());
}

TEST(MLKEM768, MalformedInputsAreErrors) {
  auto kp = MLKEM768::KeyFromSeed(Bytes(64, 7));
  ASSERT_TRUE(kp.ok());
  const Bytes& ek = kp->encapsulationKey;
  const Bytes& dk = kp->decapsulationKey;
  auto enc = MLKEM768::EncapsulateDerand(ek, Bytes(32, 9));
  ASSERT_TRUE(enc.ok());
  const Bytes& c = enc->ciphertext;

  EXPECT_FALSE(MLKEM768::KeyFromSeed(Bytes(63, 7)).ok());
  EXPECT_FALSE(MLKEM768::DecapsulateFromSeed(Bytes(65, 7), c).ok());
  EXPECT_TRUE(MLKEM768::CheckEncapsulationKey(Bytes(ek.begin(), ek.end() - 1)));
  EXPECT_FALSE(MLKEM768::EncapsulateDerand(ek, Bytes(31, 9)).ok());
  EXPECT_FALSE(MLKEM768::Decapsulate(dk, Bytes(c.begin(), c.end() - 1)).ok());
  EXPECT_FALSE(MLKEM768::Decapsulate(Bytes(dk.begin(), dk.end() - 1), c).ok());
  EXPECT_FALSE(MLKEM768::DecapsulateFromSeed(Bytes(64, 7), Bytes(c.begin(), c.end() - 1)).ok());

  // The decapsulation key's embedded ek no longer matches its embedded hash.
  Bytes bad = dk;
  bad[1152 + 100] ^= 0x10;
  EXPECT_TRUE(MLKEM768::CheckDecapsulationKey(bad));
  EXPECT_FALSE(MLKEM768::Decapsulate(bad, c).ok());
  EXPECT_FALSE(MLKEM768::PrivateKey::FromDecapsulationKey(bad).ok());
  EXPECT_FALSE(MLKEM768::PrivateKey::FromSeed(Bytes(65, 7)).ok());
}

}  // namespace
