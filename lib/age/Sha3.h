// SPDX-License-Identifier: GPL-3.0-or-later
// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 through OpenSSL for lib/age's post-quantum code.
//
// The algorithms are fetched once per process; each Sha3 object owns its contexts
// (freeing them cleanses the Keccak state), so make one per operation and do not share
// it between threads. A failure is sticky: outputs after a failure are unspecified, so
// check ok() once before using any result.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "EvpPtr.h"

namespace keyfern::age {

class Sha3 {
 public:
  // Input pieces, hashed in order as one message.
  using Parts = std::initializer_list<std::pair<const std::uint8_t*, std::size_t>>;

  Sha3();
  bool ok() const { return ok_; }
  // Marks the operation as failed (for callers that detect an impossible state).
  void Fail() { ok_ = false; }

  void Sha256(Parts in, std::uint8_t out[32]) { Run(0, in, out, 32); }
  void Sha512(Parts in, std::uint8_t out[64]) { Run(1, in, out, 64); }
  // XOF output of n bytes. OpenSSL 3.0 squeezes once per message: a longer output
  // means hashing again (the shorter output is a prefix of the longer one).
  void Shake128(Parts in, std::uint8_t* out, std::size_t n) { Run(2, in, out, n); }
  void Shake256(Parts in, std::uint8_t* out, std::size_t n) { Run(3, in, out, n); }

 private:
  void Run(int algorithm, Parts in, std::uint8_t* out, std::size_t n);

  bool ok_ = true;
  EvpMdCtxPtr ctx_[4];
};

}  // namespace keyfern::age
