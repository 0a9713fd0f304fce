// SPDX-License-Identifier: GPL-3.0-or-later
// ML-KEM-768 (FIPS 203, August 2024) on OpenSSL's SHA-3 family.
//
// Keys and ciphertexts are the standard encodings: encapsulation key (ek) 1184 bytes,
// expanded decapsulation key (dk) 2400 bytes = dkPKE || ek || H(ek) || z, ciphertext
// 1088 bytes, shared secret 32 bytes. A key pair is fully determined by its 64-byte
// seed d || z (KeyGen_internal).
//
// Everything that touches secret data runs in constant time (no secret-dependent
// branch, table index or division), and every secret intermediate is wiped before
// returning. Returned secrets (dk, shared secrets) are wiped by their holders'
// destructors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Bytes.h"
#include "Error.h"

namespace keyfern::age {

class MLKEM768 {
 public:
  static constexpr std::size_t kEncapsulationKeySize = 1184;
  static constexpr std::size_t kDecapsulationKeySize = 2400;
  static constexpr std::size_t kCiphertextSize = 1088;
  static constexpr std::size_t kSharedSecretSize = 32;
  static constexpr std::size_t kSeedSize = 64;     // d || z
  static constexpr std::size_t kMessageSize = 32;  // the encapsulation randomness m

  // ek and the expanded dk; dk is wiped when the pair dies.
  struct KeyPair {
    Bytes encapsulationKey;
    Bytes decapsulationKey;
    KeyPair() = default;
    KeyPair(KeyPair&&) = default;
    KeyPair& operator=(KeyPair&&) = default;
    ~KeyPair();
  };

  // A ciphertext and the shared secret it carries; the secret is wiped when it dies.
  struct Encapsulation {
    Bytes ciphertext;
    Bytes sharedSecret;
    Encapsulation() = default;
    Encapsulation(Encapsulation&&) = default;
    Encapsulation& operator=(Encapsulation&&) = default;
    ~Encapsulation();
  };

  // A decapsulation key expanded once (matrix sampled, vectors decoded, about 10 KB) for
  // repeated decapsulation; wiped when it dies. Decapsulate may run concurrently.
  class PrivateKey {
   public:
    // KeyGen_internal(d, z) from seed = d || z (64 bytes).
    static Result<PrivateKey> FromSeed(std::span<const std::uint8_t> seed);
    // An expanded 2400-byte dk, after the section 7.3 hash check.
    static Result<PrivateKey> FromDecapsulationKey(std::span<const std::uint8_t> dk);

    PrivateKey();  // empty: Decapsulate fails
    PrivateKey(PrivateKey&&) noexcept;
    PrivateKey& operator=(PrivateKey&&) noexcept;
    ~PrivateKey();

    // The 1184-byte encapsulation key (empty for an empty object).
    const Bytes& EncapsulationKey() const;
    // As MLKEM768::Decapsulate.
    Result<Bytes> Decapsulate(std::span<const std::uint8_t> c) const;

    struct State;  // opaque

   private:
    std::unique_ptr<State> state_;
    Bytes ek_;
  };

  // ML-KEM.KeyGen with a fresh random seed.
  static Result<KeyPair> GenerateKey();
  // ML-KEM.KeyGen_internal(d, z) from seed = d || z (64 bytes).
  static Result<KeyPair> KeyFromSeed(std::span<const std::uint8_t> seed);

  // The encapsulation-key input check of FIPS 203 section 7.2: 1184 bytes and every
  // 12-bit coefficient below q = 3329.
  static Error CheckEncapsulationKey(std::span<const std::uint8_t> ek);
  // The decapsulation-key input check of section 7.3: 2400 bytes and the embedded
  // H(ek) matches the embedded ek.
  static Error CheckDecapsulationKey(std::span<const std::uint8_t> dk);

  // ML-KEM.Encaps: checks ek, draws m from the system random source.
  static Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> ek);
  // Derandomised form (ML-KEM.Encaps_internal with the ek check): m is 32 bytes.
  static Result<Encapsulation> EncapsulateDerand(std::span<const std::uint8_t> ek,
                                                 std::span<const std::uint8_t> m);

  // ML-KEM.Decaps with the input checks of section 7.3. A well-formed but wrong
  // ciphertext is not an error: it yields the implicit-rejection key J(z || c).
  // Errors only for bad lengths, a dk failing its hash check, or a library failure.
  static Result<Bytes> Decapsulate(std::span<const std::uint8_t> dk, std::span<const std::uint8_t> c);
  // Decapsulation straight from the 64-byte seed d || z (as X-Wing stores it): the key
  // pair is regenerated and the matrix sampled once for both steps. PrivateKey is
  // cheaper when one key decapsulates many times.
  static Result<Bytes> DecapsulateFromSeed(std::span<const std::uint8_t> seed,
                                           std::span<const std::uint8_t> c);
};

}  // namespace keyfern::age
