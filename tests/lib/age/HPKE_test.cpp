// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/HPKE.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>

#include "PqVectors.h"
#include "age/XWing.h"

using keyfern::Bytes;
using keyfern::age::HPKE;
using keyfern::age::XWing;
using namespace keyfern::test;

namespace {

// Both X-Wing entries of the HPKE vectors share the KEM; only the first uses age's KDF and AEAD.
class HpkeXWingKem : public ::testing::TestWithParam<int> {};

TEST_P(HpkeXWingKem, DeriveKeyPairEncapDecap) {
  auto c = HpkeCase(0x647a, GetParam(), 3);
  // DeriveKeyPair = SHAKE256(ikm || "HPKE-v1" "KEM" 64 7a || 00 0d "DeriveKeyPair" || 00 20, 32)
  const Bytes label = ToBytes(std::string("HPKE-v1KEM") + "\x64\x7a" + '\x00' + '\x0d' + "DeriveKeyPair" + '\x00' + ' ');
  EXPECT_EQ(ToHex(Digest("SHAKE256", {J(c, "ikmR"), label}, 32)), c.at("skRm").get<std::string>());

  auto pk = XWing::PublicKey(J(c, "skRm"));
  ASSERT_TRUE(pk.ok());
  EXPECT_EQ(ToHex(*pk), c.at("pkRm").get<std::string>());
  auto enc = XWing::EncapsulateDerand(J(c, "pkRm"), J(c, "ikmE"));
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(ToHex(enc->ciphertext), c.at("enc").get<std::string>());
  EXPECT_EQ(ToHex(enc->sharedSecret), c.at("shared_secret").get<std::string>());
  auto ss = XWing::Decapsulate(J(c, "skRm"), J(c, "enc"));
  ASSERT_TRUE(ss.ok());
  EXPECT_EQ(ToHex(*ss), c.at("shared_secret").get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Kdf, HpkeXWingKem, ::testing::Values(1, 17));

TEST(HPKE, KeyScheduleMatchesVector) {
  auto c = HpkeCase(0x647a, 1, 3);
  ASSERT_EQ(c.at("mode"), 0);
  EXPECT_EQ(c.at("suite_id").get<std::string>(), "48504b45647a00010003");
  auto ctx = HPKE::KeySchedule(J(c, "shared_secret"), J(c, "info"));
  ASSERT_TRUE(ctx.ok()) << ctx.err.Message();
  EXPECT_EQ(ToHex(ctx->key), c.at("key").get<std::string>());
  EXPECT_EQ(ToHex(ctx->baseNonce), c.at("base_nonce").get<std::string>());
  EXPECT_EQ(ToHex(ctx->exporterSecret), c.at("exporter_secret").get<std::string>());
}

// Encryption i of the vector is sequence number i.
TEST(HPKE, EveryListedEncryptionSealsAndOpens) {
  auto c = HpkeCase(0x647a, 1, 3);
  auto ctx = HPKE::KeySchedule(J(c, "shared_secret"), J(c, "info"));
  ASSERT_TRUE(ctx.ok());
  const auto& list = c.at("encryptions");
  ASSERT_EQ(list.size(), 10u);
  for (std::size_t seq = 0; seq < list.size(); ++seq) {
    const auto& e = list[seq];
    auto ct = HPKE::Seal(*ctx, seq, J(e, "aad"), J(e, "pt"));
    ASSERT_TRUE(ct.ok()) << ct.err.Message();
    EXPECT_EQ(ToHex(*ct), e.at("ct").get<std::string>()) << "seq " << seq;
    auto pt = HPKE::Open(*ctx, seq, J(e, "aad"), J(e, "ct"));
    ASSERT_TRUE(pt.ok());
    EXPECT_TRUE(pt->authentic) << "seq " << seq;
    EXPECT_EQ(ToHex(pt->plaintext), e.at("pt").get<std::string>());
    // The wrong sequence number must not open it.
    auto wrong = HPKE::Open(*ctx, seq + 1, J(e, "aad"), J(e, "ct"));
    ASSERT_TRUE(wrong.ok());
    EXPECT_FALSE(wrong->authentic);
    EXPECT_TRUE(wrong->plaintext.empty());
  }
}

TEST(HPKE, SingleShotBaseModeMatchesFirstEncryption) {
  auto c = HpkeCase(0x647a, 1, 3);
  const auto& e = c.at("encryptions")[0];
  auto sealed = HPKE::SealBaseDerand(J(c, "pkRm"), J(c, "info"), J(e, "aad"), J(e, "pt"), J(c, "ikmE"));
  ASSERT_TRUE(sealed.ok()) << sealed.err.Message();
  EXPECT_EQ(ToHex(sealed->enc), c.at("enc").get<std::string>());
  EXPECT_EQ(ToHex(sealed->ciphertext), e.at("ct").get<std::string>());
  auto opened = HPKE::OpenBase(J(c, "skRm"), J(c, "enc"), J(c, "info"), J(e, "aad"), J(e, "ct"));
  ASSERT_TRUE(opened.ok()) << opened.err.Message();
  ASSERT_TRUE(opened->authentic);
  EXPECT_EQ(ToHex(opened->plaintext), e.at("pt").get<std::string>());
  auto key = XWing::PrivateKey::FromSeed(J(c, "skRm"));
  ASSERT_TRUE(key.ok());
  auto openedWithKey = HPKE::OpenBase(*key, J(c, "enc"), J(c, "info"), J(e, "aad"), J(e, "ct"));
  ASSERT_TRUE(openedWithKey.ok());
  ASSERT_TRUE(openedWithKey->authentic);
  EXPECT_EQ(ToHex(openedWithKey->plaintext), e.at("pt").get<std::string>());
  // Another info string is another key.
  auto otherInfo = HPKE::OpenBase(J(c, "skRm"), J(c, "enc"), ToBytes("age"), J(e, "aad"), J(e, "ct"));
  ASSERT_TRUE(otherInfo.ok());
  EXPECT_FALSE(otherInfo->authentic);
}

// The age constants quoted for the stanza: psk_id_hash and info_hash are fixed, so the
// age key schedule from the worked example's shared secret gives its key and nonce.
TEST(HPKE, AgeWorkedExampleKeySchedule) {
  auto ctx = HPKE::KeySchedule(Hex("ca8968e3d05fc4403263f45b2adb07d6e0713f2af1c12c06e23772f2715d29ab"),
                               ToBytes(std::string(HPKE::kAgeInfo)));
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ToHex(ctx->key), "389db543a1061c2f1b9563f9c268419bd1287a611e4db95d2ffa41544e36f461");
  EXPECT_EQ(ToHex(ctx->baseNonce), "d09340e8f797f8a609fdfdf8");
}

// ---------------------------------------------------------------------------
// The stanza helpers against the hybrid age vectors (stanza level only: the header
// grammar and base64 canonicality are the format parser's business).

const char* kAgeSeed = "b8be81702bae561b372c3de084b70415734529cfef83c57eeb3e6e57689f9e23";
const char* kFileKey = "59454c4c4f57205355424d4152494e45";

Bytes Base64(std::string s) {
  const std::size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  Bytes out(s.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct Stanza {
  Bytes enc, body;
};

// The first "-> mlkem768x25519 <enc>" stanza of a vector file and its single body line.
Stanza FirstHybridStanza(const std::string& file) {
  const std::string text = ReadText(VectorsDir() / "age" / file);
  const std::string tag = "\n-> mlkem768x25519 ";
  const auto at = text.find(tag);
  if (at == std::string::npos) throw std::runtime_error("no hybrid stanza in " + file);
  const auto argEnd = text.find('\n', at + 1);
  const auto bodyEnd = text.find('\n', argEnd + 1);
  return {Base64(text.substr(at + tag.size(), argEnd - at - tag.size())),
          Base64(text.substr(argEnd + 1, bodyEnd - argEnd - 1))};
}

enum class Outcome { FileKey, NotOurs, Fatal };
struct AgeCase {
  const char* file;
  Outcome outcome;
  const char* why = "";  // part of the fatal error's message
};

class HybridUnwrapVector : public ::testing::TestWithParam<AgeCase> {};

// Both forms: straight from the seed, and with the identity expanded once.
TEST_P(HybridUnwrapVector, GivesTheExpectedOutcome) {
  const Stanza s = FirstHybridStanza(GetParam().file);
  auto identity = XWing::PrivateKey::FromSeed(Hex(kAgeSeed));
  ASSERT_TRUE(identity.ok());
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form == 0 ? "seed" : "expanded key");
    auto r = form == 0 ? HPKE::HybridUnwrap(Hex(kAgeSeed), s.enc, s.body) : HPKE::HybridUnwrap(*identity, s.enc, s.body);
    switch (GetParam().outcome) {
      case Outcome::FileKey:
        ASSERT_TRUE(r.ok()) << r.err.Message();
        ASSERT_TRUE(r->authentic);
        EXPECT_EQ(ToHex(r->plaintext), kFileKey);
        break;
      case Outcome::NotOurs:
        ASSERT_TRUE(r.ok()) << r.err.Message();
        EXPECT_FALSE(r->authentic);
        EXPECT_TRUE(r->plaintext.empty());
        break;
      case Outcome::Fatal:
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.err.Message().find(GetParam().why), std::string::npos) << r.err.Message();
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cctv, HybridUnwrapVector,
    ::testing::Values(AgeCase{"hybrid", Outcome::FileKey}, AgeCase{"hybrid_and_x25519", Outcome::FileKey},
                      AgeCase{"hybrid_grease", Outcome::FileKey}, AgeCase{"hybrid_bad_tag", Outcome::NotOurs},
                      AgeCase{"hybrid_currupted_enc_mlkem", Outcome::NotOurs},
                      AgeCase{"hybrid_currupted_enc_x25519", Outcome::NotOurs},
                      AgeCase{"hybrid_identity", Outcome::Fatal, "all-zero"},
                      AgeCase{"hybrid_low_order", Outcome::Fatal, "all-zero"},
                      AgeCase{"hybrid_long_file_key", Outcome::Fatal, "body must be 32 bytes"},
                      AgeCase{"hybrid_long_share", Outcome::Fatal, "1120 bytes"},
                      AgeCase{"hybrid_short_share", Outcome::Fatal, "1120 bytes"}),
    [](const auto& info) { return std::string(info.param.file); });

TEST(HPKE, HybridVectorStanzaMatchesWorkedExample) {
  const Stanza s = FirstHybridStanza("hybrid");
  ASSERT_EQ(s.enc.size(), HPKE::kEncSize);
  EXPECT_EQ(ToHex(Digest("SHA256", {s.enc})), "57cab3df8dc8cb0e6946e98cdd16c06f250ee19c9526575c3ccc96e87c1be820");
  EXPECT_EQ(ToHex(s.body), "8d83df8a5340323174cc645831826a47f7134f36e21b140c846fbccd96a2b627");
  auto pk = XWing::PublicKey(Hex(kAgeSeed));
  ASSERT_TRUE(pk.ok());
  EXPECT_EQ(ToHex(Digest("SHA256", {*pk})), "33a42c48b254135d6a3b65a8b687b33a84b8bfb3d2b99c92e1a203808f10d2c9");
}

TEST(HPKE, HybridWrapRoundTripAndEveryBitFlipIsRejected) {
  auto seed = XWing::GenerateSeed();
  ASSERT_TRUE(seed.ok());
  auto pk = XWing::PublicKey(*seed);
  ASSERT_TRUE(pk.ok());
  const Bytes fileKey = Hex(kFileKey);
  auto w = HPKE::HybridWrap(*pk, fileKey);
  ASSERT_TRUE(w.ok()) << w.err.Message();
  ASSERT_EQ(w->enc.size(), HPKE::kEncSize);
  ASSERT_EQ(w->ciphertext.size(), HPKE::kWrappedKeySize);

  auto r = HPKE::HybridUnwrap(*seed, w->enc, w->ciphertext);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->authentic);
  EXPECT_EQ(r->plaintext, fileKey);

  // Every bit of the body, and bits across both halves of enc, make it "not ours".
  for (std::size_t bit = 0; bit < 8 * w->ciphertext.size(); ++bit) {
    Bytes body = w->ciphertext;
    body[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto t = HPKE::HybridUnwrap(*seed, w->enc, body);
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(t->authentic) << "body bit " << bit;
  }
  for (std::size_t pos : {std::size_t{0}, std::size_t{700}, std::size_t{1087}, std::size_t{1088}, std::size_t{1100}}) {
    Bytes enc = w->enc;
    enc[pos] ^= 0x04;
    auto t = HPKE::HybridUnwrap(*seed, enc, w->ciphertext);
    ASSERT_TRUE(t.ok()) << t.err.Message();
    EXPECT_FALSE(t->authentic) << "enc byte " << pos;
  }

  // Another identity does not match.
  auto other = XWing::GenerateSeed();
  ASSERT_TRUE(other.ok());
  auto t = HPKE::HybridUnwrap(*other, w->enc, w->ciphertext);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->authentic);
}

TEST(HPKE, HybridHelpersRejectMalformedInput) {
  auto pk = XWing::PublicKey(Hex(kAgeSeed));
  ASSERT_TRUE(pk.ok());
  const Bytes fileKey = Hex(kFileKey);
  EXPECT_FALSE(HPKE::HybridWrap(*pk, Bytes(15, 1)).ok());
  EXPECT_FALSE(HPKE::HybridWrap(*pk, Bytes(17, 1)).ok());
  EXPECT_FALSE(HPKE::HybridWrap(Bytes(pk->begin(), pk->end() - 1), fileKey).ok());

  const Stanza s = FirstHybridStanza("hybrid");
  EXPECT_FALSE(HPKE::HybridUnwrap(Bytes(31, 1), s.enc, s.body).ok());
  EXPECT_FALSE(HPKE::HybridUnwrap(Hex(kAgeSeed), s.enc, Bytes(s.body.begin(), s.body.end() - 1)).ok());
  Bytes longBody = s.body;
  longBody.push_back(0);
  EXPECT_FALSE(HPKE::HybridUnwrap(Hex(kAgeSeed), s.enc, longBody).ok());
  EXPECT_FALSE(HPKE::HybridUnwrap(Hex(kAgeSeed), Bytes(s.enc.begin(), s.enc.end() - 1), s.body).ok());

  auto ctx = HPKE::KeySchedule(Bytes(32, 1), {});
  ASSERT_TRUE(ctx.ok());
  EXPECT_FALSE(HPKE::Open(*ctx, 0, {}, Bytes(15, 0)).ok());
  EXPECT_FALSE(HPKE::KeySchedule(Bytes(31, 1), {}).ok());
}

}  // namespace
