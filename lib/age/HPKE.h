// SPDX-License-Identifier: GPL-3.0-or-later
// HPKE base mode (RFC 9180) for the one suite age uses: KEM 0x647a (X-Wing,
// "MLKEM768-X25519"), KDF 0x0001 (HKDF-SHA256), AEAD 0x0003 (ChaCha20-Poly1305).
//
// age's mlkem768x25519 stanza is one SealBase of the 16-byte file key with
// info "age-encryption.org/mlkem768x25519" and empty aad:
//
//   -> mlkem768x25519 <base64(enc)>      enc  = 1120 bytes (the X-Wing ciphertext)
//   <base64(body)>                       body = 32 bytes (file key + Poly1305 tag)
//
// HybridWrap and HybridUnwrap do exactly that. An identity that unwraps many stanzas
// should expand its seed once into an XWing::PrivateKey and use that overload (it
// saves the key generation, about half the work). Unwrap outcomes:
//   error                     fatal for the whole header: identity not 32 bytes, enc not
//                             1120 bytes, body not 32 bytes, an all-zero X25519 result,
//                             or a library failure;
//   ok, authentic == false    the stanza is not for this identity (tag mismatch: a
//                             different recipient, or a corrupted enc or body);
//   ok, authentic == true     plaintext holds the 16-byte file key.
// Every secret (shared secret, key schedule, plaintext) is wiped on every way out; the
// returned plaintext is wiped when its Opened dies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "Bytes.h"
#include "Error.h"
#include "XWing.h"

namespace keyfern::age {

class HPKE {
 public:
  static constexpr std::uint16_t kKemId = 0x647a;
  static constexpr std::uint16_t kKdfId = 0x0001;
  static constexpr std::uint16_t kAeadId = 0x0003;
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kEncSize = 1120;       // = XWing::kCiphertextSize
  static constexpr std::size_t kFileKeySize = 16;     // age file key
  static constexpr std::size_t kWrappedKeySize = 32;  // stanza body: file key + tag
  static constexpr std::string_view kAgeInfo = "age-encryption.org/mlkem768x25519";

  // Key schedule outputs of base mode; wiped when they die.
  struct Context {
    Bytes key;             // 32
    Bytes baseNonce;       // 12
    Bytes exporterSecret;  // 32
    Context() = default;
    Context(Context&&) = default;
    Context& operator=(Context&&) = default;
    ~Context();
  };

  // An encapsulated key and a sealed message.
  struct Sealed {
    Bytes enc;
    Bytes ciphertext;
  };

  // An open attempt that got as far as the AEAD tag (see the outcomes above).
  struct Opened {
    bool authentic = false;
    Bytes plaintext;  // empty unless authentic
    Opened() = default;
    Opened(Opened&&) = default;
    Opened& operator=(Opened&&) = default;
    ~Opened();
  };

  // KeyScheduleS/R of base mode (empty psk and psk_id) from the KEM's shared secret.
  static Result<Context> KeySchedule(std::span<const std::uint8_t> sharedSecret, std::span<const std::uint8_t> info);
  // ChaCha20-Poly1305 under the context with nonce = base_nonce XOR I2OSP(seq, 12).
  static Result<Bytes> Seal(const Context& ctx, std::uint64_t seq, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> plaintext);
  // A ciphertext shorter than the tag is an error; a tag mismatch is authentic == false.
  static Result<Opened> Open(const Context& ctx, std::uint64_t seq, std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t> ciphertext);

  // Single-shot base mode: SealBase to an X-Wing public key (1216 bytes) and OpenBase
  // with an X-Wing seed (32 bytes); sequence number 0.
  static Result<Sealed> SealBase(std::span<const std::uint8_t> recipientPublicKey, std::span<const std::uint8_t> info,
                                 std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
  // SealBase with fixed encapsulation randomness (64 bytes, X-Wing's eseed), for tests.
  static Result<Sealed> SealBaseDerand(std::span<const std::uint8_t> recipientPublicKey,
                                       std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
                                       std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> eseed);
  static Result<Opened> OpenBase(std::span<const std::uint8_t> recipientSeed, std::span<const std::uint8_t> enc,
                                 std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
                                 std::span<const std::uint8_t> ciphertext);
  // OpenBase with a seed expanded once (cheaper for an identity that opens many stanzas).
  static Result<Opened> OpenBase(const XWing::PrivateKey& recipient, std::span<const std::uint8_t> enc,
                                 std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
                                 std::span<const std::uint8_t> ciphertext);

  // The mlkem768x25519 stanza: wraps a 16-byte file key to a 1216-byte recipient
  // public key (checked first) -> enc (1120 bytes) and body (32 bytes).
  static Result<Sealed> HybridWrap(std::span<const std::uint8_t> recipientPublicKey,
                                   std::span<const std::uint8_t> fileKey);
  // Unwraps a stanza with a 32-byte identity seed (outcomes above).
  static Result<Opened> HybridUnwrap(std::span<const std::uint8_t> identitySeed, std::span<const std::uint8_t> enc,
                                     std::span<const std::uint8_t> body);
  // The same with the identity expanded once (XWing::PrivateKey::FromSeed).
  static Result<Opened> HybridUnwrap(const XWing::PrivateKey& identity, std::span<const std::uint8_t> enc,
                                     std::span<const std::uint8_t> body);
};

}  // namespace keyfern::age
