// SPDX-License-Identifier: GPL-3.0-or-later
// Owning handles for the OpenSSL objects lib/age uses; each frees (and, where OpenSSL
// does so, cleanses) its object when it goes out of scope.
#pragma once

#include <memory>

#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace keyfern::age {

template <auto Free>
struct EvpDeleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpDeleter<EVP_MD_CTX_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpDeleter<EVP_CIPHER_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpDeleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpDeleter<EVP_PKEY_CTX_free>>;
using EvpMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, EvpDeleter<EVP_MAC_CTX_free>>;

}  // namespace keyfern::age
