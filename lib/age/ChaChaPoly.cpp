// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/ChaChaPoly.h"

#include <openssl/err.h>

#include "age/Crypto.h"

namespace keyfern::age {

ChaChaPoly::ChaChaPoly() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {}

ChaChaPoly::~ChaChaPoly() {
  // EVP_CIPHER_CTX_free cleanses the key schedule.
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

Error ChaChaPoly::SetKey(const std::uint8_t* key) {
  if (!enc_ || !dec_ || EVP_EncryptInit_ex2(enc_, EVP_chacha20_poly1305(), key, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(dec_, EVP_chacha20_poly1305(), key, nullptr, nullptr) != 1) {
    return Error::New("ChaCha20-Poly1305: " + OpenSslError());
  }
  return {};
}

Error ChaChaPoly::Seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex2(enc_, nullptr, nullptr, nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(enc_, out, &len, in, static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(enc_, out + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out + n) != 1) {
    return Error::New("ChaCha20-Poly1305: " + OpenSslError());
  }
  return {};
}

bool ChaChaPoly::Open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  if (n < kTagSize) return false;
  const std::size_t len = n - kTagSize;
  int outLen = 0, fin = 0;
  if (EVP_DecryptInit_ex2(dec_, nullptr, nullptr, nonce, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), const_cast<std::uint8_t*>(in + len)) != 1 ||
      EVP_DecryptUpdate(dec_, out, &outLen, in, static_cast<int>(len)) != 1 ||
      EVP_DecryptFinal_ex(dec_, out + outLen, &fin) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace keyfern::age
