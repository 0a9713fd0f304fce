// SPDX-License-Identifier: GPL-3.0-or-later
// ML-KEM-768, X-Wing and the age hybrid stanza (HPKE) per operation.
#include <benchmark/benchmark.h>

#include "age/HPKE.h"
#include "age/MLKEM768.h"
#include "age/XWing.h"

namespace {

using keyfern::Bytes;
using keyfern::age::HPKE;
using keyfern::age::MLKEM768;
using keyfern::age::XWing;

void MLKEM768_KeyGen(benchmark::State& state) {
  const Bytes seed(MLKEM768::kSeedSize, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(MLKEM768::KeyFromSeed(seed));
}
BENCHMARK(MLKEM768_KeyGen);

void MLKEM768_Encaps(benchmark::State& state) {
  auto kp = MLKEM768::KeyFromSeed(Bytes(MLKEM768::kSeedSize, 0x5a));
  for (auto _ : state) benchmark::DoNotOptimize(MLKEM768::Encapsulate(kp->encapsulationKey));
}
BENCHMARK(MLKEM768_Encaps);

void MLKEM768_Decaps(benchmark::State& state) {
  auto kp = MLKEM768::KeyFromSeed(Bytes(MLKEM768::kSeedSize, 0x5a));
  auto enc = MLKEM768::Encapsulate(kp->encapsulationKey);
  for (auto _ : state) benchmark::DoNotOptimize(MLKEM768::Decapsulate(kp->decapsulationKey, enc->ciphertext));
}
BENCHMARK(MLKEM768_Decaps);

// A decapsulation key checked (FIPS 203 section 7.3 hash check) and expanded once, as a
// long-lived identity holds it: each decapsulation is the algorithm alone.
void MLKEM768_DecapsExpandedKey(benchmark::State& state) {
  auto kp = MLKEM768::KeyFromSeed(Bytes(MLKEM768::kSeedSize, 0x5a));
  auto key = MLKEM768::PrivateKey::FromDecapsulationKey(kp->decapsulationKey);
  auto enc = MLKEM768::Encapsulate(kp->encapsulationKey);
  for (auto _ : state) benchmark::DoNotOptimize(key->Decapsulate(enc->ciphertext));
}
BENCHMARK(MLKEM768_DecapsExpandedKey);

void XWing_KeyGen(benchmark::State& state) {
  const Bytes seed(XWing::kSeedSize, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(XWing::PublicKey(seed));
}
BENCHMARK(XWing_KeyGen);

void XWing_Encaps(benchmark::State& state) {
  auto pk = XWing::PublicKey(Bytes(XWing::kSeedSize, 0x5a));
  for (auto _ : state) benchmark::DoNotOptimize(XWing::Encapsulate(*pk));
}
BENCHMARK(XWing_Encaps);

void XWing_Decaps(benchmark::State& state) {
  const Bytes seed(XWing::kSeedSize, 0x5a);
  auto pk = XWing::PublicKey(seed);
  auto enc = XWing::Encapsulate(*pk);
  for (auto _ : state) benchmark::DoNotOptimize(XWing::Decapsulate(seed, enc->ciphertext));
}
BENCHMARK(XWing_Decaps);

// An identity expanded once, as a long-lived identity would hold it.
void XWing_DecapsExpandedKey(benchmark::State& state) {
  auto key = XWing::PrivateKey::FromSeed(Bytes(XWing::kSeedSize, 0x5a));
  auto enc = XWing::Encapsulate(key->PublicKey());
  for (auto _ : state) benchmark::DoNotOptimize(key->Decapsulate(enc->ciphertext));
}
BENCHMARK(XWing_DecapsExpandedKey);

void Hybrid_Wrap(benchmark::State& state) {
  auto pk = XWing::PublicKey(Bytes(XWing::kSeedSize, 0x5a));
  const Bytes fileKey(HPKE::kFileKeySize, 0x11);
  for (auto _ : state) benchmark::DoNotOptimize(HPKE::HybridWrap(*pk, fileKey));
}
BENCHMARK(Hybrid_Wrap);

void Hybrid_Unwrap(benchmark::State& state) {
  const Bytes seed(XWing::kSeedSize, 0x5a);
  auto pk = XWing::PublicKey(seed);
  auto sealed = HPKE::HybridWrap(*pk, Bytes(HPKE::kFileKeySize, 0x11));
  for (auto _ : state) benchmark::DoNotOptimize(HPKE::HybridUnwrap(seed, sealed->enc, sealed->ciphertext));
}
BENCHMARK(Hybrid_Unwrap);

void Hybrid_UnwrapExpandedKey(benchmark::State& state) {
  auto key = XWing::PrivateKey::FromSeed(Bytes(XWing::kSeedSize, 0x5a));
  auto sealed = HPKE::HybridWrap(key->PublicKey(), Bytes(HPKE::kFileKeySize, 0x11));
  for (auto _ : state) benchmark::DoNotOptimize(HPKE::HybridUnwrap(*key, sealed->enc, sealed->ciphertext));
}
BENCHMARK(Hybrid_UnwrapExpandedKey);

}  // namespace
