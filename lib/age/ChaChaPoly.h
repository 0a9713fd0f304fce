// SPDX-License-Identifier: GPL-3.0-or-later
// A reusable ChaCha20-Poly1305 context for many messages under one key (the payload chunks).
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

#include "Error.h"

namespace keyfern::age {

class ChaChaPoly {
 public:
  ChaChaPoly();
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // Sets the 32-byte key for the following calls.
  Error SetKey(const std::uint8_t* key);
  // Seals n bytes into out (n + 16 bytes: ciphertext then tag). In and out may be the same.
  Error Seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out);
  // Opens n bytes (ciphertext and tag) into out (n - 16 bytes); false when the tag does not verify.
  // The caller must discard out on failure: it holds unauthenticated bytes then.
  bool Open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out);

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

}  // namespace keyfern::age
