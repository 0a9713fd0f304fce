// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

namespace keyfern::age {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched algorithm objects live for the whole process.
EVP_KDF* hkdfAlgorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}
EVP_KDF* scryptAlgorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  return kdf;
}
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

Error opensslFailure(const std::string& what) { return Error::New(what + ": " + OpenSslError()); }

}  // namespace

std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Error RandomFill(std::uint8_t* p, std::size_t n) {
  if (n == 0) return {};
  if (RAND_priv_bytes(p, static_cast<int>(n)) != 1) return opensslFailure("random source");
  return {};
}

Result<SecretBytes> RandomSecret(std::size_t n) {
  SecretBytes s(n);
  if (Error e = RandomFill(s.data(), n)) return e;
  return s;
}

Result<SecretBytes> HkdfSha256(const std::uint8_t* ikm, std::size_t ikmLen, const std::uint8_t* salt,
                               std::size_t saltLen, std::string_view info, std::size_t outLen) {
  KdfCtx ctx(EVP_KDF_CTX_new(hkdfAlgorithm()));
  if (!ctx) return opensslFailure("HKDF");
  static const std::uint8_t kEmpty[1] = {0};
  OSSL_PARAM params[5];
  int i = 0;
  char digest[] = "SHA256";
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikmLen ? ikm : kEmpty), ikmLen);
  // An absent salt is a zero-length HMAC key, which OpenSSL treats like the default (HashLen zeros).
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(saltLen ? salt : kEmpty), saltLen);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  SecretBytes out(outLen);
  if (EVP_KDF_derive(ctx.get(), out.data(), outLen, params) != 1) return opensslFailure("HKDF");
  return out;
}

Result<std::array<std::uint8_t, 32>> HmacSha256(const std::uint8_t* key, std::size_t keyLen, const std::uint8_t* data,
                                                std::size_t dataLen) {
  MacCtx ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
  if (!ctx) return opensslFailure("HMAC");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  static const std::uint8_t kEmpty[1] = {0};
  if (EVP_MAC_init(ctx.get(), keyLen ? key : kEmpty, keyLen, params) != 1) return opensslFailure("HMAC");
  if (EVP_MAC_update(ctx.get(), data, dataLen) != 1) return opensslFailure("HMAC");
  std::array<std::uint8_t, 32> out{};
  std::size_t outLen = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &outLen, out.size()) != 1 || outLen != 32) return opensslFailure("HMAC");
  return out;
}

Result<std::array<std::uint8_t, 32>> X25519Public(const std::uint8_t* scalar) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, kX25519Size));
  if (!key) return opensslFailure("X25519 key");
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) return opensslFailure("X25519 key");
  return pub;
}

Result<SecretBytes> X25519Shared(const std::uint8_t* scalar, const std::uint8_t* point) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, kX25519Size));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point, kX25519Size));
  if (!priv || !peer) return opensslFailure("X25519 key");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return opensslFailure("X25519");
  SecretBytes out(kX25519Size);
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero result, which only a low-order point produces.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 || EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 ||
      len != kX25519Size) {
    ERR_clear_error();
    return Error::New("X25519 shared secret is all zero (low-order point)");
  }
  return out;
}

Result<Bytes> AeadSeal(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* pt, std::size_t n) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(n + kTagSize);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key, nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, pt, static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + n) != 1) {
    return opensslFailure("ChaCha20-Poly1305");
  }
  return out;
}

bool AeadOpen(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* ct, std::size_t n,
              SecretBytes& out) {
  if (n < kTagSize) return false;
  const std::size_t ptLen = n - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  SecretBytes pt(ptLen);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key, nonce, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<std::uint8_t*>(ct + ptLen)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), pt.data(), &len, ct, static_cast<int>(ptLen)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), pt.data() + len, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  out = std::move(pt);
  return true;
}

Result<SecretBytes> Scrypt(const SecretBytes& passphrase, const std::uint8_t* salt, std::size_t saltLen, int logN) {
  if (logN < 1 || logN > 40) return Error::New("scrypt work factor out of range");
  KdfCtx ctx(EVP_KDF_CTX_new(scryptAlgorithm()));
  if (!ctx) return opensslFailure("scrypt");
  std::uint64_t n = std::uint64_t{1} << logN;
  std::uint32_t r = 8, p = 1;
  // OpenSSL's default cap (32 MiB) is below what logN 18 needs: 128 * r * (N + 2) + 128 * r * p.
  std::uint64_t maxmem = 128ull * r * (n + 2) + 128ull * r * p + (1ull << 20);
  static const std::uint8_t kEmpty[1] = {0};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<std::uint8_t*>(passphrase.empty() ? kEmpty : passphrase.data()),
                                        passphrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt), saltLen),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  SecretBytes out(32);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return opensslFailure("scrypt");
  return out;
}

bool ConstantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return CRYPTO_memcmp(a, b, n) == 0;
}

}  // namespace keyfern::age
