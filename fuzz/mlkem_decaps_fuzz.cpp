// SPDX-License-Identifier: GPL-3.0-or-later
// Decapsulation of arbitrary ciphertexts and keys: ML-KEM-768 (seed form, expanded key and
// 2400-byte dk with arbitrary, possibly unreduced, coefficients) and X-Wing / the hybrid
// stanza. Every path must agree with the others and never fail on well-sized input.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "age/HPKE.h"
#include "age/MLKEM768.h"
#include "age/XWing.h"

using keyfern::Bytes;
using keyfern::age::HPKE;
using keyfern::age::MLKEM768;
using keyfern::age::XWing;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Sha3_256(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  unsigned len = 0;
  Check(EVP_Digest(in, n, out, &len, EVP_sha3_256(), nullptr) == 1 && len == 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Layout: 64-byte ML-KEM seed, 1088-byte ciphertext, then optional bytes that overwrite
  // the start of the expanded dk (its H(ek) is then recomputed so the dk check passes).
  constexpr std::size_t kHead = MLKEM768::kSeedSize + MLKEM768::kCiphertextSize;
  if (size < kHead) {
    // Short input as a ciphertext: only the exact length may succeed.
    const std::span<const std::uint8_t> in(data, size);
    const Bytes seed(32, 7);
    Check(MLKEM768::DecapsulateFromSeed(Bytes(64, 7), in).ok() == (size == MLKEM768::kCiphertextSize));
    if (size != XWing::kCiphertextSize) Check(!XWing::Decapsulate(seed, in).ok());
    if (size != HPKE::kEncSize) Check(!HPKE::HybridUnwrap(seed, in, Bytes(32)).ok());
    return 0;
  }
  const std::span<const std::uint8_t> seed(data, MLKEM768::kSeedSize);
  const std::span<const std::uint8_t> ct(data + MLKEM768::kSeedSize, MLKEM768::kCiphertextSize);

  auto key = MLKEM768::PrivateKey::FromSeed(seed);
  Check(key.ok());
  auto k1 = key->Decapsulate(ct);
  Check(k1.ok() && k1->size() == 32);
  auto pair = MLKEM768::KeyFromSeed(seed);
  Check(pair.ok());
  auto k2 = MLKEM768::Decapsulate(pair->decapsulationKey, ct);
  Check(k2.ok() && *k1 == *k2);

  if (size > kHead) {
    Bytes dk = pair->decapsulationKey;
    const std::size_t extra = std::min(size - kHead, std::size_t{1152 + 1184});
    std::memcpy(dk.data(), data + kHead, extra);
    Sha3_256(dk.data() + 1152, 1184, dk.data() + 1152 + 1184);
    auto k3 = MLKEM768::Decapsulate(dk, ct);
    Check(k3.ok() && k3->size() == 32);
  }

  // X-Wing with the first 32 bytes as the seed and 1120 bytes of the input as ciphertext
  // (an all-zero X25519 result is the only allowed error), then the hybrid stanza.
  const std::span<const std::uint8_t> xseed(data, XWing::kSeedSize);
  const std::span<const std::uint8_t> xct(data + XWing::kSeedSize, XWing::kCiphertextSize);
  auto xkey = XWing::PrivateKey::FromSeed(xseed);
  Check(xkey.ok());
  auto s1 = xkey->Decapsulate(xct);
  auto s2 = XWing::Decapsulate(xseed, xct);
  Check(s1.ok() == s2.ok());
  if (s1.ok()) Check(*s1 == *s2);
  const std::span<const std::uint8_t> body(data + kHead - 32, 32);
  auto opened = HPKE::HybridUnwrap(*xkey, xct, body);
  Check(opened.ok() == s1.ok());
  if (opened.ok()) Check(!opened->authentic || opened->plaintext.size() == 16);
  return 0;
}
