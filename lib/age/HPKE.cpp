// SPDX-License-Identifier: GPL-3.0-or-later
#include "HPKE.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "EvpPtr.h"
#include "ScopeGuard.h"
#include "Security.h"
#include "XWing.h"

namespace keyfern::age {

HPKE::Context::~Context() {
  Burn(key);
  Burn(baseNonce);
  Burn(exporterSecret);
}
HPKE::Opened::~Opened() { Burn(plaintext); }

namespace {

using Parts = std::initializer_list<std::span<const std::uint8_t>>;

constexpr std::uint8_t kSuiteId[10] = {'H', 'P', 'K', 'E', 0x64, 0x7a, 0x00, 0x01, 0x00, 0x03};
constexpr std::uint8_t kVersion[7] = {'H', 'P', 'K', 'E', '-', 'v', '1'};

std::span<const std::uint8_t> Str(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An HMAC-SHA256 context with the digest already set, duplicated for each use
// (setting the digest by name would look it up every time).
const EVP_MAC_CTX* HmacTemplate() {
  static EVP_MAC_CTX* const tmpl = [] () -> EVP_MAC_CTX* {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    if (!ctx) return nullptr;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    return ctx;
  }();
  return tmpl;
}

// HMAC-SHA256(key, concatenated parts). An empty key is the same as 32 zero bytes.
bool Hmac(std::span<const std::uint8_t> key, Parts data, std::uint8_t out[32]) {
  static const std::uint8_t kZeroKey[32] = {};
  if (key.empty()) key = kZeroKey;
  const EVP_MAC_CTX* tmpl = HmacTemplate();
  if (!tmpl) return false;
  EvpMacCtxPtr ctx(EVP_MAC_CTX_dup(tmpl));
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) != 1) return false;
  for (const auto& d : data) {
    if (!d.empty() && EVP_MAC_update(ctx.get(), d.data(), d.size()) != 1) return false;
  }
  std::size_t n = 0;
  return EVP_MAC_final(ctx.get(), out, &n, 32) == 1 && n == 32;
}

// LabeledExtract(salt, label, ikm) = HKDF-Extract(salt, "HPKE-v1" || suite_id || label || ikm)
bool LabeledExtract(std::span<const std::uint8_t> salt, std::string_view label, std::span<const std::uint8_t> ikm,
                    std::uint8_t out[32]) {
  return Hmac(salt, {kVersion, kSuiteId, Str(label), ikm}, out);
}

// LabeledExpand(prk, label, info, L) for L <= 32: one HMAC block.
bool LabeledExpand(const std::uint8_t prk[32], std::string_view label, std::span<const std::uint8_t> info,
                   std::uint8_t* out, std::size_t len) {
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  const std::uint8_t counter = 1;
  std::uint8_t block[32];
  const bool ok = Hmac({prk, 32}, {length, kVersion, kSuiteId, Str(label), info, {&counter, 1}}, block);
  std::memcpy(out, block, len);
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}

const EVP_CIPHER* ChaCha20Poly1305() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

std::array<std::uint8_t, 12> Nonce(const HPKE::Context& ctx, std::uint64_t seq) {
  std::array<std::uint8_t, 12> n{};
  std::memcpy(n.data(), ctx.baseNonce.data(), n.size());
  for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  return n;
}

bool ValidContext(const HPKE::Context& ctx) {
  return ctx.key.size() == HPKE::kKeySize && ctx.baseNonce.size() == HPKE::kNonceSize;
}

Error AeadFailure() { return Error::New("HPKE: ChaCha20-Poly1305 failed"); }

// mode_base || psk_id_hash || info_hash; public, and constant for age's info string.
bool KeyScheduleContext(std::span<const std::uint8_t> info, std::uint8_t out[65]) {
  out[0] = 0x00;
  return LabeledExtract({}, "psk_id_hash", {}, out + 1) && LabeledExtract({}, "info_hash", info, out + 33);
}

struct AgeContext {
  std::uint8_t bytes[65];
  bool ok;
};
const AgeContext& AgeKeyScheduleContext() {
  static const AgeContext c = [] {
    AgeContext a{};
    a.ok = KeyScheduleContext(Str(HPKE::kAgeInfo), a.bytes);
    return a;
  }();
  return c;
}

}  // namespace

Result<HPKE::Context> HPKE::KeySchedule(std::span<const std::uint8_t> sharedSecret, std::span<const std::uint8_t> info) {
  if (sharedSecret.size() != 32) return Error::New("HPKE: shared secret must be 32 bytes");
  std::uint8_t ksContext[65];
  std::uint8_t secret[32];
  auto wipe = ScopeExit([&] { OPENSSL_cleanse(secret, sizeof secret); });
  bool ok;
  if (info.size() == kAgeInfo.size() && std::memcmp(info.data(), kAgeInfo.data(), info.size()) == 0 &&
      AgeKeyScheduleContext().ok) {
    std::memcpy(ksContext, AgeKeyScheduleContext().bytes, sizeof ksContext);
    ok = true;
  } else {
    ok = KeyScheduleContext(info, ksContext);
  }
  Context ctx;
  ctx.key.resize(kKeySize);
  ctx.baseNonce.resize(kNonceSize);
  ctx.exporterSecret.resize(32);
  ok = ok && LabeledExtract(sharedSecret, "secret", {}, secret) &&
                  LabeledExpand(secret, "key", ksContext, ctx.key.data(), kKeySize) &&
                  LabeledExpand(secret, "base_nonce", ksContext, ctx.baseNonce.data(), kNonceSize) &&
                  LabeledExpand(secret, "exp", ksContext, ctx.exporterSecret.data(), 32);
  if (!ok) return Error::New("HPKE: HKDF-SHA256 failed");
  return ctx;
}

Result<Bytes> HPKE::Seal(const Context& ctx, std::uint64_t seq, std::span<const std::uint8_t> aad,
                         std::span<const std::uint8_t> plaintext) {
  if (!ValidContext(ctx)) return Error::New("HPKE: invalid context");
  const auto nonce = Nonce(ctx, seq);
  EvpCipherCtxPtr c(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = ChaCha20Poly1305();
  Bytes out(plaintext.size() + kTagSize);
  int n = 0;
  bool ok = c && cipher && EVP_EncryptInit_ex2(c.get(), cipher, ctx.key.data(), nonce.data(), nullptr) == 1;
  if (ok && !aad.empty()) ok = EVP_EncryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  int written = 0;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(c.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
    written = n;
  }
  if (ok) {
    ok = EVP_EncryptFinal_ex(c.get(), out.data() + written, &n) == 1;
    written += n;
  }
  ok = ok && static_cast<std::size_t>(written) == plaintext.size() &&
       EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) == 1;
  if (!ok) return AeadFailure();
  return out;
}

Result<HPKE::Opened> HPKE::Open(const Context& ctx, std::uint64_t seq, std::span<const std::uint8_t> aad,
                                std::span<const std::uint8_t> ciphertext) {
  if (!ValidContext(ctx)) return Error::New("HPKE: invalid context");
  if (ciphertext.size() < kTagSize) return Error::New("HPKE: ciphertext shorter than its tag");
  const std::size_t ptLen = ciphertext.size() - kTagSize;
  const auto nonce = Nonce(ctx, seq);
  EvpCipherCtxPtr c(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = ChaCha20Poly1305();
  Opened out;
  out.plaintext.resize(ptLen);
  int n = 0;
  bool ok = c && cipher && EVP_DecryptInit_ex2(c.get(), cipher, ctx.key.data(), nonce.data(), nullptr) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize,
                                 const_cast<std::uint8_t*>(ciphertext.data() + ptLen)) == 1;
  if (ok && !aad.empty()) ok = EVP_DecryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  int written = 0;
  if (ok && ptLen) {
    ok = EVP_DecryptUpdate(c.get(), out.plaintext.data(), &n, ciphertext.data(), static_cast<int>(ptLen)) == 1;
    written = n;
  }
  if (!ok) return AeadFailure();
  // The final call checks the tag; unauthenticated plaintext never leaves.
  if (EVP_DecryptFinal_ex(c.get(), out.plaintext.data() + written, &n) != 1) {
    Burn(out.plaintext);
    out.plaintext.clear();
    out.authentic = false;
    return out;
  }
  out.authentic = true;
  return out;
}

Result<HPKE::Sealed> HPKE::SealBaseDerand(std::span<const std::uint8_t> recipientPublicKey,
                                          std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
                                          std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> eseed) {
  auto kem = XWing::EncapsulateDerand(recipientPublicKey, eseed);
  if (!kem.ok()) return Error::Wrap("HPKE", kem.err);
  auto ctx = KeySchedule(kem->sharedSecret, info);
  if (!ctx.ok()) return ctx.err;
  auto ct = Seal(*ctx, 0, aad, plaintext);
  if (!ct.ok()) return ct.err;
  return Sealed{std::move(kem->ciphertext), std::move(*ct)};
}

Result<HPKE::Sealed> HPKE::SealBase(std::span<const std::uint8_t> recipientPublicKey,
                                    std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> plaintext) {
  auto kem = XWing::Encapsulate(recipientPublicKey);
  if (!kem.ok()) return Error::Wrap("HPKE", kem.err);
  auto ctx = KeySchedule(kem->sharedSecret, info);
  if (!ctx.ok()) return ctx.err;
  auto ct = Seal(*ctx, 0, aad, plaintext);
  if (!ct.ok()) return ct.err;
  return Sealed{std::move(kem->ciphertext), std::move(*ct)};
}

Result<HPKE::Opened> HPKE::OpenBase(std::span<const std::uint8_t> recipientSeed, std::span<const std::uint8_t> enc,
                                    std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> ciphertext) {
  if (enc.size() != kEncSize) return Error::New("HPKE: encapsulated key must be 1120 bytes");
  if (ciphertext.size() < kTagSize) return Error::New("HPKE: ciphertext shorter than its tag");
  auto key = XWing::PrivateKey::FromSeed(recipientSeed);
  if (!key.ok()) return Error::Wrap("HPKE", key.err);
  return OpenBase(*key, enc, info, aad, ciphertext);
}

Result<HPKE::Opened> HPKE::OpenBase(const XWing::PrivateKey& recipient, std::span<const std::uint8_t> enc,
                                    std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> ciphertext) {
  if (enc.size() != kEncSize) return Error::New("HPKE: encapsulated key must be 1120 bytes");
  if (ciphertext.size() < kTagSize) return Error::New("HPKE: ciphertext shorter than its tag");
  auto ss = recipient.Decapsulate(enc);
  if (!ss.ok()) return Error::Wrap("HPKE", ss.err);
  auto wipe = ScopeExit([&] { Burn(ss.value); });
  auto ctx = KeySchedule(*ss, info);
  if (!ctx.ok()) return ctx.err;
  return Open(*ctx, 0, aad, ciphertext);
}

Result<HPKE::Sealed> HPKE::HybridWrap(std::span<const std::uint8_t> recipientPublicKey,
                                      std::span<const std::uint8_t> fileKey) {
  if (fileKey.size() != kFileKeySize) return Error::New("mlkem768x25519: file key must be 16 bytes");
  auto sealed = SealBase(recipientPublicKey, Str(kAgeInfo), {}, fileKey);
  if (!sealed.ok()) return Error::Wrap("mlkem768x25519", sealed.err);
  return sealed;
}

Result<HPKE::Opened> HPKE::HybridUnwrap(std::span<const std::uint8_t> identitySeed, std::span<const std::uint8_t> enc,
                                        std::span<const std::uint8_t> body) {
  if (identitySeed.size() != XWing::kSeedSize) return Error::New("mlkem768x25519: identity must be 32 bytes");
  if (enc.size() != kEncSize) return Error::New("mlkem768x25519: encapsulated key must be 1120 bytes");
  if (body.size() != kWrappedKeySize) return Error::New("mlkem768x25519: stanza body must be 32 bytes");
  auto key = XWing::PrivateKey::FromSeed(identitySeed);
  if (!key.ok()) return Error::Wrap("mlkem768x25519", key.err);
  return HybridUnwrap(*key, enc, body);
}

Result<HPKE::Opened> HPKE::HybridUnwrap(const XWing::PrivateKey& identity, std::span<const std::uint8_t> enc,
                                        std::span<const std::uint8_t> body) {
  if (enc.size() != kEncSize) return Error::New("mlkem768x25519: encapsulated key must be 1120 bytes");
  if (body.size() != kWrappedKeySize) return Error::New("mlkem768x25519: stanza body must be 32 bytes");
  auto opened = OpenBase(identity, enc, Str(kAgeInfo), {}, body);
  if (!opened.ok()) return Error::Wrap("mlkem768x25519", opened.err);
  return opened;
}

}  // namespace keyfern::age
