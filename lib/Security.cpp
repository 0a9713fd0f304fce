// SPDX-License-Identifier: GPL-3.0-or-later
#include "Security.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

namespace keyfern {

void Burn(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

void Burn(void* p, std::size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

void BurnString(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void ClearString(std::string& s) { s.clear(); }

Error RandomBytes(void* p, std::size_t n) {
  auto* out = static_cast<unsigned char*>(p);
  while (n > 0) {
    const int chunk = n > static_cast<std::size_t>(std::numeric_limits<int>::max())
                          ? std::numeric_limits<int>::max()
                          : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) {
      return Error::New("random source failure: " + std::to_string(ERR_get_error()));
    }
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
  return Error();
}

namespace {

// Drawn during static initialisation, before main and before any other code of
// the application runs. Nothing ever writes it anywhere. Straight from the kernel: starting
// OpenSSL's random generator here would cost every program that links this file (the
// command-line tools too) a millisecond of start-up.
std::array<std::uint8_t, 32> drawSessionKey() {
  std::array<std::uint8_t, 32> key{};
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("critical security failure: cannot generate session key\n", stderr);
      std::_Exit(1);
    }
    got += static_cast<std::size_t>(n);
  }
  return key;
}

const std::array<std::uint8_t, 32> gSessionKey = drawSessionKey();

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

const std::array<std::uint8_t, 32>& sessionKey() { return gSessionKey; }

Result<ProtectedBuffer> NewProtectedBuffer(const Bytes& plainText) {
  ProtectedBuffer pb;
  if (plainText.empty()) return pb;

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error::New("protected buffer: cannot create cipher context");

  pb.nonce.resize(12);
  if (Error e = RandomBytes(pb.nonce.data(), pb.nonce.size())) return e;

  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, gSessionKey.data(), pb.nonce.data()) != 1) {
    return Error::New("protected buffer: cipher setup failed");
  }
  pb.encryptedData.resize(plainText.size() + 16);
  if (EVP_EncryptUpdate(ctx.get(), pb.encryptedData.data(), &len, plainText.data(),
                        static_cast<int>(plainText.size())) != 1) {
    return Error::New("protected buffer: seal failed");
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), pb.encryptedData.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, pb.encryptedData.data() + plainText.size()) != 1) {
    return Error::New("protected buffer: seal failed");
  }
  return pb;
}

Result<Bytes> OpenProtectedBuffer(const ProtectedBuffer& pb) {
  Bytes plain;
  if (pb.encryptedData.empty()) return plain;
  if (pb.encryptedData.size() < 16 || pb.nonce.size() != 12) return Error::New("protected buffer: damaged");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error::New("protected buffer: cannot create cipher context");
  const std::size_t n = pb.encryptedData.size() - 16;
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, gSessionKey.data(), pb.nonce.data()) != 1) {
    return Error::New("protected buffer: cipher setup failed");
  }
  plain.resize(n);
  Bytes tag(pb.encryptedData.end() - 16, pb.encryptedData.end());
  int fin = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, pb.encryptedData.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) != 1) {
    Burn(plain);
    return Error::New("protected buffer: authentication failed");
  }
  return plain;
}

void HardenProcess() { hardenOS(); }

}  // namespace keyfern
