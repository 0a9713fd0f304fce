// SPDX-License-Identifier: GPL-3.0-or-later
// X-Wing, the hybrid KEM of ML-KEM-768 and X25519 (draft-connolly-cfrg-xwing-kem;
// "MLKEM768-X25519", HPKE KEM 0x647a; age's mlkem768x25519 recipient type).
//
//   decapsulation key  32-byte seed (the payload of an AGE-SECRET-KEY-PQ-1 identity)
//   public key         1216 bytes = ML-KEM-768 ek (1184) || X25519 public key (32)
//   ciphertext         1120 bytes = ML-KEM-768 ct (1088) || ephemeral X25519 share (32)
//   shared secret      32 bytes = SHA3-256(ss_M || ss_X || ct_X || pk_X || "\.//^\")
//
// The seed expands with SHAKE256 to d || z || sk_X (96 bytes). An all-zero X25519
// result (a low-order share or recipient key) is an error on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Bytes.h"
#include "Error.h"

namespace keyfern::age {

class XWing {
 public:
  static constexpr std::size_t kSeedSize = 32;
  static constexpr std::size_t kPublicKeySize = 1216;
  static constexpr std::size_t kCiphertextSize = 1120;
  static constexpr std::size_t kSharedSecretSize = 32;
  static constexpr std::size_t kEncapsulationSeedSize = 64;  // ML-KEM m || ephemeral X25519 secret

  // A ciphertext and its shared secret; the secret is wiped when it dies.
  struct Encapsulation {
    Bytes ciphertext;
    Bytes sharedSecret;
    Encapsulation() = default;
    Encapsulation(Encapsulation&&) = default;
    Encapsulation& operator=(Encapsulation&&) = default;
    ~Encapsulation();
  };

  // A seed expanded once: the ML-KEM key with its sampled matrix, the X25519 key and the
  // public key. For an identity that unwraps many stanzas; wiped when it dies.
  // Decapsulate may run concurrently.
  class PrivateKey {
   public:
    static Result<PrivateKey> FromSeed(std::span<const std::uint8_t> seed);

    PrivateKey();  // empty: Decapsulate fails
    PrivateKey(PrivateKey&&) noexcept;
    PrivateKey& operator=(PrivateKey&&) noexcept;
    ~PrivateKey();

    // The 1216-byte public key (empty for an empty object).
    const Bytes& PublicKey() const;
    // As XWing::Decapsulate.
    Result<Bytes> Decapsulate(std::span<const std::uint8_t> ciphertext) const;

    struct State;  // opaque

   private:
    std::unique_ptr<State> state_;
    Bytes publicKey_;
  };

  // A fresh random 32-byte decapsulation key.
  static Result<Bytes> GenerateSeed();
  // The public key of a 32-byte seed.
  static Result<Bytes> PublicKey(std::span<const std::uint8_t> seed);
  // 1216 bytes and an ML-KEM part that passes the FIPS 203 encapsulation-key check.
  // Run it when a recipient is parsed; Encapsulate runs it again.
  static Error CheckPublicKey(std::span<const std::uint8_t> publicKey);

  // Encapsulation to a public key with fresh randomness.
  static Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> publicKey);
  // Derandomised encapsulation: eseed = m (32) || ephemeral X25519 secret (32).
  static Result<Encapsulation> EncapsulateDerand(std::span<const std::uint8_t> publicKey,
                                                 std::span<const std::uint8_t> eseed);

  // The shared secret of a ciphertext. A wrong ML-KEM part is not an error (implicit
  // rejection yields an unrelated secret); a wrong length, an all-zero X25519 result
  // or a library failure is.
  static Result<Bytes> Decapsulate(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> ciphertext);
};

}  // namespace keyfern::age
