// SPDX-License-Identifier: GPL-3.0-or-later
#include "MLKEM768.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "SecureMemory.h"
#include "Sha3.h"
#include "Security.h"

namespace keyfern::age {

MLKEM768::KeyPair::~KeyPair() { Burn(decapsulationKey); }
MLKEM768::Encapsulation::~Encapsulation() { Burn(sharedSecret); }

namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr int16_t kQ = 3329;
constexpr int16_t kQInv = -3327;  // q^-1 mod 2^16
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kC1Bytes = kK * 320;              // du = 10
constexpr std::size_t kEkSize = MLKEM768::kEncapsulationKeySize;
constexpr std::size_t kDkSize = MLKEM768::kDecapsulationKeySize;
constexpr std::size_t kCtSize = MLKEM768::kCiphertextSize;
static_assert(kC1Bytes + 128 == kCtSize);
static_assert(kPolyVecBytes + 32 == kEkSize);
static_assert(kPolyVecBytes + kEkSize + 64 == kDkSize);

// ---------------------------------------------------------------------------
// Constants, computed at compile time from zeta = 17 and the Montgomery radix 2^16.

constexpr int Bitrev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
constexpr int64_t PowModQ(int64_t base, int e) {
  int64_t r = 1;
  for (int i = 0; i < e; ++i) r = r * base % kQ;
  return r;
}
constexpr int16_t Centered(int64_t x) {
  x %= kQ;
  if (x < 0) x += kQ;
  return static_cast<int16_t>(x > kQ / 2 ? x - kQ : x);
}
constexpr int64_t kMont = (int64_t{1} << 16) % kQ;

// zeta^BitRev7(i), i = 0..127, in Montgomery form: the NTT twiddles.
constexpr std::array<int16_t, 128> kZetas = [] {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = Centered(PowModQ(17, Bitrev7(i)) * kMont);
  return z;
}();
// zeta^(2 BitRev7(i) + 1), i = 0..127, in Montgomery form: the base-case multiplication moduli.
constexpr std::array<int16_t, 128> kGammas = [] {
  std::array<int16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = Centered(PowModQ(17, 2 * Bitrev7(i) + 1) * kMont);
  return g;
}();
constexpr int16_t kMontSquared = Centered(kMont * kMont);                // lifts into Montgomery form
constexpr int16_t kInvNttScale = Centered(kMont * kMont % kQ * PowModQ(128, kQ - 2));  // R^2 / 128

// Hides a value from the optimiser so masks built from secrets stay arithmetic.
template <typename T>
inline T Barrier(T v) {
  __asm__("" : "+r"(v));
  return v;
}

// ---------------------------------------------------------------------------
// Field arithmetic (constant time).

// a * 2^-16 mod q, in (-q, q), for |a| < q * 2^15.
inline int16_t MontReduce(int32_t a) {
  const int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kQInv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}
inline int16_t FqMul(int16_t a, int16_t b) { return MontReduce(static_cast<int32_t>(a) * b); }

// The representative of a mod q in [-(q-1)/2, (q-1)/2].
inline int16_t BarrettReduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const int16_t t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * kQ);
}
// Maps (-q, q) onto [0, q).
inline int16_t AddQIfNegative(int16_t a) { return static_cast<int16_t>(a + ((a >> 15) & kQ)); }
// Maps [0, 4096) onto [0, q).
inline uint16_t SubQIfAbove(uint16_t a) {
  const int16_t t = static_cast<int16_t>(a - kQ);
  return static_cast<uint16_t>(AddQIfNegative(t));
}

// Compress_d(x) = round(2^d x / q) mod 2^d for x in [0, q), without a division:
// floor(n / q) = (n * ceil(2^36 / q)) >> 36 holds for every n < 2^23.
constexpr uint64_t kDivQMagic = ((uint64_t{1} << 36) + kQ - 1) / kQ;
template <int D>
inline uint16_t Compress(int16_t x) {
  const uint64_t n = (static_cast<uint64_t>(static_cast<uint16_t>(x)) << D) + kQ / 2;
  return static_cast<uint16_t>(((n * kDivQMagic) >> 36) & ((1u << D) - 1));
}
template <int D>
inline int16_t Decompress(uint16_t y) {
  return static_cast<int16_t>((static_cast<uint32_t>(y) * kQ + (1u << (D - 1))) >> D);
}

// ---------------------------------------------------------------------------
// Polynomials.

struct Poly {
  alignas(64) int16_t c[kN];
};
using PolyVec = std::array<Poly, kK>;
struct Matrix {
  Poly a[kK][kK];  // a[i][j] = SampleNTT(rho || j || i)
};

[[maybe_unused]] void NttScalar(Poly& p) {
  int16_t* r = p.c;
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = FqMul(zeta, r[j + len]);
        r[j + len] = static_cast<int16_t>(r[j] - t);
        r[j] = static_cast<int16_t>(r[j] + t);
      }
    }
  }
  for (int16_t& x : p.c) x = BarrettReduce(x);
}

// Inverse NTT; also removes the 2^-16 factor the base-case multiplication leaves.
[[maybe_unused]] void InvNttScalar(Poly& p) {
  int16_t* r = p.c;
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = r[j];
        r[j] = BarrettReduce(static_cast<int16_t>(t + r[j + len]));
        r[j + len] = FqMul(zeta, static_cast<int16_t>(r[j + len] - t));
      }
    }
  }
  for (int16_t& x : p.c) x = FqMul(x, kInvNttScale);
}

// r = sum_j a[j] * b[j] in the NTT domain, times 2^-16; |a|, |b| <= q.
[[maybe_unused]] void DotNttScalar(Poly& r, const Poly* const a[kK], const PolyVec& b) {
  for (int i = 0; i < kN / 2; ++i) {
    const int32_t gamma = kGammas[i];
    int32_t c0 = 0, c1 = 0;
    for (int j = 0; j < kK; ++j) {
      const int32_t a0 = a[j]->c[2 * i], a1 = a[j]->c[2 * i + 1];
      const int32_t b0 = b[j].c[2 * i], b1 = b[j].c[2 * i + 1];
      c0 += a0 * b0 + static_cast<int32_t>(MontReduce(a1 * b1)) * gamma;
      c1 += a0 * b1 + a1 * b0;
    }
    r.c[2 * i] = BarrettReduce(MontReduce(c0));
    r.c[2 * i + 1] = BarrettReduce(MontReduce(c1));
  }
}
#if defined(__SSE2__)
// SSE2 (part of every x86-64) forms of the transforms and the NTT-domain dot product:
// eight 16-bit lanes, the same Montgomery and Barrett steps as the scalar code.
using V = __m128i;

constexpr std::array<int16_t, 128> kZetasQInv = [] {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = static_cast<int16_t>(kZetas[i] * kQInv);
  return z;
}();
// Per-lane twiddles of the layers narrower than a vector (len 4 and len 2), for the
// forward order (k ascending) and the inverse order (k descending).
struct LaneTables {
  alignas(16) int16_t fwd4[16][8], fwd4q[16][8], fwd2[16][8], fwd2q[16][8];
  alignas(16) int16_t inv2[16][8], inv2q[16][8], inv4[16][8], inv4q[16][8];
  alignas(16) int16_t gammaOdd[kN];  // gamma of pair m in lane 2m + 1, zero in even lanes
};
constexpr LaneTables kLanes = [] {
  LaneTables t{};
  for (int it = 0; it < 16; ++it) {
    for (int l = 0; l < 8; ++l) {
      const int f4 = 32 + 2 * it + l / 4, f2 = 64 + 4 * it + l / 2;
      const int i2 = 127 - 4 * it - l / 2, i4 = 63 - 2 * it - l / 4;
      t.fwd4[it][l] = kZetas[f4];
      t.fwd4q[it][l] = kZetasQInv[f4];
      t.fwd2[it][l] = kZetas[f2];
      t.fwd2q[it][l] = kZetasQInv[f2];
      t.inv2[it][l] = kZetas[i2];
      t.inv2q[it][l] = kZetasQInv[i2];
      t.inv4[it][l] = kZetas[i4];
      t.inv4q[it][l] = kZetasQInv[i4];
    }
  }
  for (int m = 0; m < kN / 2; ++m) t.gammaOdd[2 * m + 1] = kGammas[m];
  return t;
}();

inline V Load(const int16_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
inline void Store(int16_t* p, V v) { _mm_store_si128(reinterpret_cast<V*>(p), v); }
inline V Splat(int16_t x) { return _mm_set1_epi16(x); }

// a * b * 2^-16 per lane; bQInv = b * q^-1 mod 2^16.
inline V MulMont(V a, V b, V bQInv) {
  const V hi = _mm_mulhi_epi16(a, b);
  const V t = _mm_mullo_epi16(a, bQInv);
  return _mm_sub_epi16(hi, _mm_mulhi_epi16(t, Splat(kQ)));
}
inline V Barrett(V a) {
  V t = _mm_mulhi_epi16(a, Splat(((1 << 26) + kQ / 2) / kQ));
  t = _mm_srai_epi16(_mm_add_epi16(t, Splat(1 << 9)), 10);
  return _mm_sub_epi16(a, _mm_mullo_epi16(t, Splat(kQ)));
}
// Montgomery reduction of the 32-bit lanes (|x| < q * 2^15), sign-extended results.
inline V MontReduce32(V x) {
  const V t = _mm_mullo_epi16(x, Splat(kQInv));
  V u = _mm_mulhi_epi16(t, Splat(kQ));
  u = _mm_srai_epi32(_mm_slli_epi32(u, 16), 16);
  return _mm_sub_epi32(_mm_srai_epi32(x, 16), u);
}
// [e0 e1 e2 e3] <-> [e0 e2 e1 e3] on 32-bit elements (its own inverse).
inline V SwapMiddle(V v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0)); }

void Ntt(Poly& p) {
  int16_t* r = p.c;
  int k = 1;
  for (int len = 128; len >= 8; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len, ++k) {
      const V z = Splat(kZetas[k]), zq = Splat(kZetasQInv[k]);
      for (int j = start; j < start + len; j += 8) {
        const V a = Load(r + j), t = MulMont(Load(r + j + len), z, zq);
        Store(r + j + len, _mm_sub_epi16(a, t));
        Store(r + j, _mm_add_epi16(a, t));
      }
    }
  }
  for (int it = 0; it < 16; ++it) {  // len 4: two blocks of 8 per step
    int16_t* c = r + 16 * it;
    const V v0 = Load(c), v1 = Load(c + 8);
    const V a = _mm_unpacklo_epi64(v0, v1), b = _mm_unpackhi_epi64(v0, v1);
    const V t = MulMont(b, Load(kLanes.fwd4[it]), Load(kLanes.fwd4q[it]));
    const V a2 = _mm_add_epi16(a, t), b2 = _mm_sub_epi16(a, t);
    Store(c, _mm_unpacklo_epi64(a2, b2));
    Store(c + 8, _mm_unpackhi_epi64(a2, b2));
  }
  for (int it = 0; it < 16; ++it) {  // len 2: four blocks of 4 per step
    int16_t* c = r + 16 * it;
    const V s0 = SwapMiddle(Load(c)), s1 = SwapMiddle(Load(c + 8));
    const V a = _mm_unpacklo_epi64(s0, s1), b = _mm_unpackhi_epi64(s0, s1);
    const V t = MulMont(b, Load(kLanes.fwd2[it]), Load(kLanes.fwd2q[it]));
    const V a2 = Barrett(_mm_add_epi16(a, t)), b2 = Barrett(_mm_sub_epi16(a, t));
    Store(c, SwapMiddle(_mm_unpacklo_epi64(a2, b2)));
    Store(c + 8, SwapMiddle(_mm_unpackhi_epi64(a2, b2)));
  }
}

// Inverse NTT; also removes the 2^-16 factor the base-case multiplication leaves.
void InvNtt(Poly& p) {
  int16_t* r = p.c;
  for (int it = 0; it < 16; ++it) {  // len 2
    int16_t* c = r + 16 * it;
    const V s0 = SwapMiddle(Load(c)), s1 = SwapMiddle(Load(c + 8));
    const V a = _mm_unpacklo_epi64(s0, s1), b = _mm_unpackhi_epi64(s0, s1);
    const V a2 = Barrett(_mm_add_epi16(a, b));
    const V b2 = MulMont(_mm_sub_epi16(b, a), Load(kLanes.inv2[it]), Load(kLanes.inv2q[it]));
    Store(c, SwapMiddle(_mm_unpacklo_epi64(a2, b2)));
    Store(c + 8, SwapMiddle(_mm_unpackhi_epi64(a2, b2)));
  }
  for (int it = 0; it < 16; ++it) {  // len 4
    int16_t* c = r + 16 * it;
    const V v0 = Load(c), v1 = Load(c + 8);
    const V a = _mm_unpacklo_epi64(v0, v1), b = _mm_unpackhi_epi64(v0, v1);
    const V a2 = Barrett(_mm_add_epi16(a, b));
    const V b2 = MulMont(_mm_sub_epi16(b, a), Load(kLanes.inv4[it]), Load(kLanes.inv4q[it]));
    Store(c, _mm_unpacklo_epi64(a2, b2));
    Store(c + 8, _mm_unpackhi_epi64(a2, b2));
  }
  int k = 31;
  for (int len = 8; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len, --k) {
      const V z = Splat(kZetas[k]), zq = Splat(kZetasQInv[k]);
      for (int j = start; j < start + len; j += 8) {
        const V a = Load(r + j), b = Load(r + j + len);
        Store(r + j, Barrett(_mm_add_epi16(a, b)));
        Store(r + j + len, MulMont(_mm_sub_epi16(b, a), z, zq));
      }
    }
  }
  const V f = Splat(kInvNttScale), fq = Splat(static_cast<int16_t>(kInvNttScale * kQInv));
  for (int i = 0; i < kN; i += 8) Store(r + i, MulMont(Load(r + i), f, fq));
}

// r = sum_j a[j] * b[j] in the NTT domain, times 2^-16. Per pair (a0, a1), (b0, b1):
// c0 = a0 b0 + mont(a1 b1) gamma and c1 = a0 b1 + a1 b0, both as 32-bit multiply-adds.
void DotNtt(Poly& r, const Poly* const a[kK], const PolyVec& b) {
  const V even = _mm_set1_epi32(0x0000ffff);
  for (int i = 0; i < kN; i += 8) {
    const V gamma = Load(kLanes.gammaOdd + i);
    V c0 = _mm_setzero_si128(), c1 = _mm_setzero_si128();
    for (int j = 0; j < kK; ++j) {
      const V av = Load(a[j]->c + i), bv = Load(b[j].c + i);
      const V prod = MulMont(av, bv, _mm_mullo_epi16(bv, Splat(kQInv)));  // odd lanes: mont(a1 b1)
      const V x = _mm_or_si128(_mm_and_si128(av, even), _mm_andnot_si128(even, prod));
      const V y = _mm_or_si128(_mm_and_si128(bv, even), gamma);
      c0 = _mm_add_epi32(c0, _mm_madd_epi16(x, y));
      const V swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(bv, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
      c1 = _mm_add_epi32(c1, _mm_madd_epi16(av, swapped));
    }
    const V lo = _mm_and_si128(MontReduce32(c0), even);
    const V hi = _mm_slli_epi32(MontReduce32(c1), 16);
    Store(r.c + i, Barrett(_mm_or_si128(lo, hi)));
  }
}

void Add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; i += 8) Store(r.c + i, _mm_add_epi16(Load(r.c + i), Load(a.c + i)));
}
void Reduce(Poly& r) {
  for (int i = 0; i < kN; i += 8) Store(r.c + i, Barrett(Load(r.c + i)));
}
#else
void Ntt(Poly& p) { NttScalar(p); }
void InvNtt(Poly& p) { InvNttScalar(p); }
void DotNtt(Poly& r, const Poly* const a[kK], const PolyVec& b) { DotNttScalar(r, a, b); }
void Add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<int16_t>(r.c[i] + a.c[i]);
}
void Reduce(Poly& r) {
  for (int16_t& x : r.c) x = BarrettReduce(x);
}
#endif

void DotNtt(Poly& r, const PolyVec& a, const PolyVec& b) {
  const Poly* rows[kK] = {&a[0], &a[1], &a[2]};
  DotNtt(r, rows, b);
}


// ByteEncode12 of a reduced polynomial (coefficients in (-q, q)).
void Encode12(const Poly& p, uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t t0 = static_cast<uint16_t>(AddQIfNegative(p.c[2 * i]));
    const uint16_t t1 = static_cast<uint16_t>(AddQIfNegative(p.c[2 * i + 1]));
    out[3 * i] = static_cast<uint8_t>(t0);
    out[3 * i + 1] = static_cast<uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<uint8_t>(t1 >> 4);
  }
}
// ByteDecode12 with the reduction mod q of FIPS 203 (constant time).
void Decode12(const uint8_t* in, Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t t0 = static_cast<uint16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8));
    const uint16_t t1 = static_cast<uint16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
    p.c[2 * i] = static_cast<int16_t>(SubQIfAbove(t0));
    p.c[2 * i + 1] = static_cast<int16_t>(SubQIfAbove(t1));
  }
}
// True when every 12-bit value is below q (public data only).
bool AllReduced(const uint8_t* in, std::size_t bytes) {
  for (std::size_t i = 0; i + 3 <= bytes; i += 3) {
    const unsigned t0 = in[i] | ((in[i + 1] & 0x0f) << 8);
    const unsigned t1 = (in[i + 1] >> 4) | (in[i + 2] << 4);
    if (t0 >= static_cast<unsigned>(kQ) || t1 >= static_cast<unsigned>(kQ)) return false;
  }
  return true;
}

// Ciphertext part 1: Compress10, ByteEncode10 of each polynomial of u (reduced).
void CompressEncode10(const Poly& p, uint8_t* out) {
  for (int i = 0; i < kN / 4; ++i) {
    uint16_t t[4];
    for (int j = 0; j < 4; ++j) t[j] = Compress<10>(AddQIfNegative(p.c[4 * i + j]));
    out[5 * i] = static_cast<uint8_t>(t[0]);
    out[5 * i + 1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
    out[5 * i + 2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
    out[5 * i + 3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
    out[5 * i + 4] = static_cast<uint8_t>(t[3] >> 2);
  }
}
void DecodeDecompress10(const uint8_t* in, Poly& p) {
  for (int i = 0; i < kN / 4; ++i) {
    const uint8_t* b = in + 5 * i;
    const uint16_t t[4] = {
        static_cast<uint16_t>(b[0] | ((b[1] & 0x03) << 8)),
        static_cast<uint16_t>((b[1] >> 2) | ((b[2] & 0x0f) << 6)),
        static_cast<uint16_t>((b[2] >> 4) | ((b[3] & 0x3f) << 4)),
        static_cast<uint16_t>((b[3] >> 6) | (b[4] << 2)),
    };
    for (int j = 0; j < 4; ++j) p.c[4 * i + j] = Decompress<10>(t[j]);
  }
}
// Ciphertext part 2: Compress4, ByteEncode4 of v (reduced).
void CompressEncode4(const Poly& p, uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t t0 = Compress<4>(AddQIfNegative(p.c[2 * i]));
    const uint16_t t1 = Compress<4>(AddQIfNegative(p.c[2 * i + 1]));
    out[i] = static_cast<uint8_t>(t0 | (t1 << 4));
  }
}
void DecodeDecompress4(const uint8_t* in, Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = Decompress<4>(in[i] & 0x0f);
    p.c[2 * i + 1] = Decompress<4>(in[i] >> 4);
  }
}
// Decompress1(ByteDecode1(m)): bit 1 -> (q + 1) / 2, bit 0 -> 0.
void FromMessage(const uint8_t m[32], Poly& p) {
  for (int i = 0; i < kN; ++i) {
    const int16_t bit = static_cast<int16_t>((m[i / 8] >> (i % 8)) & 1);
    p.c[i] = static_cast<int16_t>(Barrier(static_cast<int16_t>(-bit)) & ((kQ + 1) / 2));
  }
}
// ByteEncode1(Compress1(p)) of a reduced polynomial.
void ToMessage(const Poly& p, uint8_t m[32]) {
  for (int i = 0; i < 32; ++i) {
    uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) byte |= static_cast<uint8_t>(Compress<1>(AddQIfNegative(p.c[8 * i + j])) << j);
    m[i] = byte;
  }
}

// SamplePolyCBD with eta = 2 from 128 PRF bytes.
void Cbd2(const uint8_t buf[128], Poly& p) {
  for (int i = 0; i < kN / 8; ++i) {
    const uint8_t* b4 = buf + 4 * i;
    const uint32_t t = b4[0] | (b4[1] << 8) | (b4[2] << 16) | (static_cast<uint32_t>(b4[3]) << 24);
    uint32_t d = t & 0x55555555u;
    d += (t >> 1) & 0x55555555u;
    for (int j = 0; j < 8; ++j) {
      const int16_t a = static_cast<int16_t>((d >> (4 * j)) & 3);
      const int16_t b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<int16_t>(a - b);
    }
  }
}

// Rejection sampling of uniform coefficients mod q (public input).
int RejectionSample(int16_t* r, int have, const uint8_t* buf, std::size_t len, std::size_t& pos) {
  while (have < kN && pos + 3 <= len) {
    const uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) r[have++] = static_cast<int16_t>(d1);
    if (d2 < kQ && have < kN) r[have++] = static_cast<int16_t>(d2);
  }
  return have;
}

// ---------------------------------------------------------------------------
// Sampling from the SHA-3 family.

// PRF_2(s, b) = SHAKE256(s || b, 128) sampled into a CBD polynomial.
void SampleNoise(Sha3& kc, const uint8_t seed[32], uint8_t nonce, Poly& p) {
  uint8_t buf[128];
  kc.Shake256({{seed, 32}, {&nonce, 1}}, buf, sizeof buf);
  Cbd2(buf, p);
  OPENSSL_cleanse(buf, sizeof buf);
}

// SampleNTT(rho || j || i). Three SHAKE128 blocks nearly always suffice; the rare
// shortfall squeezes a longer prefix of the same stream (OpenSSL 3.0 cannot continue
// a squeeze) and carries on where parsing stopped.
void SampleUniform(Sha3& kc, const uint8_t rho[32], uint8_t j, uint8_t i, Poly& p) {
  constexpr std::size_t kRate = 168;
  uint8_t first[3 * kRate];
  const uint8_t idx[2] = {j, i};
  std::size_t pos = 0;
  kc.Shake128({{rho, 32}, {idx, 2}}, first, sizeof first);
  int have = RejectionSample(p.c, 0, first, sizeof first, pos);
  for (std::size_t blocks = 8; have < kN && kc.ok(); blocks *= 2) {
    // Reaching 4096 blocks has probability far below 2^-1000; stop rather than loop.
    if (blocks > 4096) {
      kc.Fail();
      return;
    }
    Bytes more(blocks * kRate);
    kc.Shake128({{rho, 32}, {idx, 2}}, more.data(), more.size());
    have = RejectionSample(p.c, have, more.data(), more.size(), pos);
  }
}

void SampleMatrix(Sha3& kc, const uint8_t rho[32], Matrix& a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) SampleUniform(kc, rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a.a[i][j]);
}

// ---------------------------------------------------------------------------
// K-PKE and ML-KEM internals.

}  // namespace

// A key pair in the form the algorithms use; the secret parts are wiped on destruction.
struct MLKEM768::PrivateKey::State {
  KEYFERN_LOCKED_NEW  // the expanded key lives in locked memory
  Matrix a;     // public, sampled from rho
  PolyVec t;    // public, NTT domain
  PolyVec s;    // secret, NTT domain
  uint8_t ek[kEkSize];
  uint8_t h[32];  // H(ek)
  uint8_t z[32];  // secret
  ~State() {
    OPENSSL_cleanse(s.data(), sizeof s);
    OPENSSL_cleanse(z, sizeof z);
  }
};

namespace {

using ExpandedKey = MLKEM768::PrivateKey::State;

// Secret scratch space of K-PKE.Encrypt.
struct EncryptScratch {
  PolyVec y, e1, u;
  Poly e2, v, mu;
  ~EncryptScratch() { OPENSSL_cleanse(this, sizeof *this); }
};

// K-PKE.Encrypt with t and A already decoded/sampled from ek.
void PkeEncrypt(Sha3& kc, const PolyVec& t, const Matrix& a, const uint8_t m[32], const uint8_t r[32],
                uint8_t c[kCtSize]) {
  EncryptScratch s;
  uint8_t n = 0;
  for (int i = 0; i < kK; ++i) SampleNoise(kc, r, n++, s.y[i]);
  for (int i = 0; i < kK; ++i) SampleNoise(kc, r, n++, s.e1[i]);
  SampleNoise(kc, r, n, s.e2);
  for (int i = 0; i < kK; ++i) Ntt(s.y[i]);

  for (int i = 0; i < kK; ++i) {  // u = NTT^-1(A^T y) + e1
    const Poly* column[kK] = {&a.a[0][i], &a.a[1][i], &a.a[2][i]};
    DotNtt(s.u[i], column, s.y);
    InvNtt(s.u[i]);
    Add(s.u[i], s.e1[i]);
    Reduce(s.u[i]);
    CompressEncode10(s.u[i], c + 320 * i);
  }
  DotNtt(s.v, t, s.y);  // v = NTT^-1(t^T y) + e2 + mu
  InvNtt(s.v);
  Add(s.v, s.e2);
  FromMessage(m, s.mu);
  Add(s.v, s.mu);
  Reduce(s.v);
  CompressEncode4(s.v, c + kC1Bytes);
}

// K-PKE.KeyGen and ML-KEM.KeyGen_internal(d, z).
void KeyGenInternal(Sha3& kc, const uint8_t d[32], const uint8_t z[32], ExpandedKey& k) {
  struct Secrets {
    uint8_t rhoSigma[64];
    PolyVec e;
    ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  } sec;
  const uint8_t kByte = kK;
  kc.Sha512({{d, 32}, {&kByte, 1}}, sec.rhoSigma);
  const uint8_t* rho = sec.rhoSigma;
  const uint8_t* sigma = sec.rhoSigma + 32;

  SampleMatrix(kc, rho, k.a);
  uint8_t n = 0;
  for (int i = 0; i < kK; ++i) SampleNoise(kc, sigma, n++, k.s[i]);
  for (int i = 0; i < kK; ++i) SampleNoise(kc, sigma, n++, sec.e[i]);
  for (int i = 0; i < kK; ++i) {
    Ntt(k.s[i]);
    Ntt(sec.e[i]);
  }
  for (int i = 0; i < kK; ++i) {  // t = A s + e
    const Poly* row[kK] = {&k.a.a[i][0], &k.a.a[i][1], &k.a.a[i][2]};
    DotNtt(k.t[i], row, k.s);
    for (int16_t& x : k.t[i].c) x = FqMul(x, kMontSquared);
    Add(k.t[i], sec.e[i]);
    Reduce(k.t[i]);
    Encode12(k.t[i], k.ek + kPolyBytes * i);
  }
  std::memcpy(k.ek + kPolyVecBytes, rho, 32);
  kc.Sha256({{k.ek, kEkSize}}, k.h);
  std::memcpy(k.z, z, 32);
}

// dk = ByteEncode12(s) || ek || H(ek) || z
void EncodeDk(const ExpandedKey& k, uint8_t dk[kDkSize]) {
  for (int i = 0; i < kK; ++i) Encode12(k.s[i], dk + kPolyBytes * i);
  std::memcpy(dk + kPolyVecBytes, k.ek, kEkSize);
  std::memcpy(dk + kPolyVecBytes + kEkSize, k.h, 32);
  std::memcpy(dk + kPolyVecBytes + kEkSize + 32, k.z, 32);
}

// Loads an expanded dk (after its hash check). ek inside dk is decoded with the
// reduction mod q, exactly as K-PKE.Encrypt does during the re-encryption.
void LoadDk(Sha3& kc, const uint8_t dk[kDkSize], ExpandedKey& k) {
  for (int i = 0; i < kK; ++i) Decode12(dk + kPolyBytes * i, k.s[i]);
  std::memcpy(k.ek, dk + kPolyVecBytes, kEkSize);
  for (int i = 0; i < kK; ++i) Decode12(k.ek + kPolyBytes * i, k.t[i]);
  std::memcpy(k.h, dk + kPolyVecBytes + kEkSize, 32);
  std::memcpy(k.z, dk + kPolyVecBytes + kEkSize + 32, 32);
  SampleMatrix(kc, k.ek + kPolyVecBytes, k.a);
}

// ML-KEM.Decaps_internal: K' if the re-encryption reproduces c, else J(z || c), chosen
// without a branch.
void DecapsInternal(Sha3& kc, const ExpandedKey& k, const uint8_t c[kCtSize], uint8_t key[32]) {
  struct Secrets {
    PolyVec u;
    Poly v, w;
    uint8_t m[32];
    uint8_t kr[64];
    uint8_t rejected[32];
    uint8_t c2[kCtSize];
    ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  } sec;

  for (int i = 0; i < kK; ++i) {
    DecodeDecompress10(c + 320 * i, sec.u[i]);
    Ntt(sec.u[i]);
  }
  DecodeDecompress4(c + kC1Bytes, sec.v);
  DotNtt(sec.w, k.s, sec.u);
  InvNtt(sec.w);
  for (int i = 0; i < kN; ++i) sec.w.c[i] = static_cast<int16_t>(sec.v.c[i] - sec.w.c[i]);
  Reduce(sec.w);
  ToMessage(sec.w, sec.m);

  kc.Sha512({{sec.m, 32}, {k.h, 32}}, sec.kr);
  kc.Shake256({{k.z, 32}, {c, kCtSize}}, sec.rejected, 32);
  PkeEncrypt(kc, k.t, k.a, sec.m, sec.kr + 32, sec.c2);

  // equal = 1 when the ciphertexts match; CRYPTO_memcmp runs in constant time.
  const uint32_t diff = static_cast<uint32_t>(CRYPTO_memcmp(c, sec.c2, kCtSize));
  const uint8_t keep = Barrier(static_cast<uint8_t>(-static_cast<uint8_t>((static_cast<uint64_t>(diff) - 1) >> 63)));
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(sec.rejected[i] ^ (keep & (sec.kr[i] ^ sec.rejected[i])));
}

Error HashFailure() { return Error::New("ML-KEM-768: SHA-3 computation failed"); }

}  // namespace

// ---------------------------------------------------------------------------
// Public API.

Result<MLKEM768::KeyPair> MLKEM768::KeyFromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize) return Error::New("ML-KEM-768: key seed must be 64 bytes");
  Sha3 kc;
  ExpandedKey k;
  KeyGenInternal(kc, seed.data(), seed.data() + 32, k);
  if (!kc.ok()) return HashFailure();
  KeyPair kp;
  kp.encapsulationKey.assign(k.ek, k.ek + kEkSize);
  kp.decapsulationKey.resize(kDkSize);
  EncodeDk(k, kp.decapsulationKey.data());
  return kp;
}

Result<MLKEM768::KeyPair> MLKEM768::GenerateKey() {
  std::array<uint8_t, kSeedSize> seed{};
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return Error::New("ML-KEM-768: random source failure");
  }
  auto kp = KeyFromSeed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return kp;
}

Error MLKEM768::CheckEncapsulationKey(std::span<const std::uint8_t> ek) {
  if (ek.size() != kEncapsulationKeySize) return Error::New("ML-KEM-768: encapsulation key must be 1184 bytes");
  if (!AllReduced(ek.data(), kPolyVecBytes)) {
    return Error::New("ML-KEM-768: invalid encapsulation key (coefficient not reduced modulo q)");
  }
  return Error();
}

Error MLKEM768::CheckDecapsulationKey(std::span<const std::uint8_t> dk) {
  if (dk.size() != kDecapsulationKeySize) return Error::New("ML-KEM-768: decapsulation key must be 2400 bytes");
  Sha3 kc;
  uint8_t h[32];
  kc.Sha256({{dk.data() + kPolyVecBytes, kEkSize}}, h);
  if (!kc.ok()) return HashFailure();
  if (CRYPTO_memcmp(h, dk.data() + kPolyVecBytes + kEkSize, 32) != 0) {
    return Error::New("ML-KEM-768: invalid decapsulation key (hash check failed)");
  }
  return Error();
}

Result<MLKEM768::Encapsulation> MLKEM768::EncapsulateDerand(std::span<const std::uint8_t> ek,
                                                            std::span<const std::uint8_t> m) {
  if (Error e = CheckEncapsulationKey(ek)) return e;
  if (m.size() != kMessageSize) return Error::New("ML-KEM-768: encapsulation randomness must be 32 bytes");

  struct Public {
    PolyVec t;
    Matrix a;
  };
  auto pub = std::make_unique<Public>();
  for (int i = 0; i < kK; ++i) Decode12(ek.data() + kPolyBytes * i, pub->t[i]);
  Sha3 kc;
  SampleMatrix(kc, ek.data() + kPolyVecBytes, pub->a);

  uint8_t h[32];
  uint8_t kr[64];
  auto wipe = [&] { OPENSSL_cleanse(kr, sizeof kr); };
  kc.Sha256({{ek.data(), kEkSize}}, h);
  kc.Sha512({{m.data(), 32}, {h, 32}}, kr);
  Encapsulation out;
  out.ciphertext.resize(kCiphertextSize);
  PkeEncrypt(kc, pub->t, pub->a, m.data(), kr + 32, out.ciphertext.data());
  if (!kc.ok()) {
    wipe();
    return HashFailure();
  }
  out.sharedSecret.assign(kr, kr + 32);
  wipe();
  return out;
}

Result<MLKEM768::Encapsulation> MLKEM768::Encapsulate(std::span<const std::uint8_t> ek) {
  std::array<uint8_t, kMessageSize> m{};
  if (RAND_priv_bytes(m.data(), static_cast<int>(m.size())) != 1) {
    return Error::New("ML-KEM-768: random source failure");
  }
  auto out = EncapsulateDerand(ek, m);
  OPENSSL_cleanse(m.data(), m.size());
  return out;
}

MLKEM768::PrivateKey::PrivateKey() = default;
MLKEM768::PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
MLKEM768::PrivateKey& MLKEM768::PrivateKey::operator=(PrivateKey&&) noexcept = default;
MLKEM768::PrivateKey::~PrivateKey() = default;

const Bytes& MLKEM768::PrivateKey::EncapsulationKey() const { return ek_; }

Result<MLKEM768::PrivateKey> MLKEM768::PrivateKey::FromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize) return Error::New("ML-KEM-768: key seed must be 64 bytes");
  Sha3 kc;
  PrivateKey key;
  key.state_ = std::make_unique<State>();
  KeyGenInternal(kc, seed.data(), seed.data() + 32, *key.state_);
  if (!kc.ok()) return HashFailure();
  key.ek_.assign(key.state_->ek, key.state_->ek + kEkSize);
  return key;
}

Result<MLKEM768::PrivateKey> MLKEM768::PrivateKey::FromDecapsulationKey(std::span<const std::uint8_t> dk) {
  if (Error e = CheckDecapsulationKey(dk)) return e;
  Sha3 kc;
  PrivateKey key;
  key.state_ = std::make_unique<State>();
  LoadDk(kc, dk.data(), *key.state_);
  if (!kc.ok()) return HashFailure();
  key.ek_.assign(key.state_->ek, key.state_->ek + kEkSize);
  return key;
}

Result<Bytes> MLKEM768::PrivateKey::Decapsulate(std::span<const std::uint8_t> c) const {
  if (!state_) return Error::New("ML-KEM-768: no decapsulation key");
  if (c.size() != kCiphertextSize) return Error::New("ML-KEM-768: ciphertext must be 1088 bytes");
  Sha3 kc;
  Bytes key(kSharedSecretSize);
  DecapsInternal(kc, *state_, c.data(), key.data());
  if (!kc.ok()) {
    Burn(key);
    return HashFailure();
  }
  return key;
}

Result<Bytes> MLKEM768::Decapsulate(std::span<const std::uint8_t> dk, std::span<const std::uint8_t> c) {
  if (c.size() != kCiphertextSize) return Error::New("ML-KEM-768: ciphertext must be 1088 bytes");
  auto key = PrivateKey::FromDecapsulationKey(dk);
  if (!key.ok()) return key.err;
  return key->Decapsulate(c);
}

Result<Bytes> MLKEM768::DecapsulateFromSeed(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> c) {
  if (seed.size() != kSeedSize) return Error::New("ML-KEM-768: key seed must be 64 bytes");
  if (c.size() != kCiphertextSize) return Error::New("ML-KEM-768: ciphertext must be 1088 bytes");
  auto key = PrivateKey::FromSeed(seed);
  if (!key.ok()) return key.err;
  return key->Decapsulate(c);
}

}  // namespace keyfern::age
