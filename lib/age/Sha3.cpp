// SPDX-License-Identifier: GPL-3.0-or-later
#include "Sha3.h"

namespace keyfern::age {

namespace {

struct Algorithm {
  EVP_MD* md;
  bool xof;
};

// Explicit fetches: OpenSSL 3 would otherwise look the algorithm up on every init.
const Algorithm* Algorithms() {
  static const Algorithm all[4] = {
      {EVP_MD_fetch(nullptr, "SHA3-256", nullptr), false},
      {EVP_MD_fetch(nullptr, "SHA3-512", nullptr), false},
      {EVP_MD_fetch(nullptr, "SHAKE128", nullptr), true},
      {EVP_MD_fetch(nullptr, "SHAKE256", nullptr), true},
  };
  return all;
}

}  // namespace

Sha3::Sha3() {
  for (int i = 0; i < 4; ++i) ok_ = ok_ && Algorithms()[i].md != nullptr;
}

void Sha3::Run(int algorithm, Parts in, std::uint8_t* out, std::size_t n) {
  if (!ok_) return;
  const Algorithm& a = Algorithms()[algorithm];
  auto& ctx = ctx_[algorithm];
  if (!ctx) ctx.reset(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), a.md, nullptr) != 1) {
    ok_ = false;
    return;
  }
  for (const auto& [p, len] : in) {
    if (len && EVP_DigestUpdate(ctx.get(), p, len) != 1) ok_ = false;
  }
  const int done = a.xof ? EVP_DigestFinalXOF(ctx.get(), out, n) : EVP_DigestFinal_ex(ctx.get(), out, nullptr);
  if (done != 1) ok_ = false;
}

}  // namespace keyfern::age
