// SPDX-License-Identifier: GPL-3.0-or-later
// The hybrid post-quantum recipient type mlkem768x25519 (ML-KEM-768 + X25519 through X-Wing and
// HPKE base mode): "age1pq1..." strings, "-> mlkem768x25519 <enc>" stanzas, label "postquantum".
#pragma once

#include <memory>
#include <string_view>

#include "age/KeyRecipient.h"

namespace keyfern::age {

class HybridRecipient : public KeyRecipient {
 public:
  // From a 1216-byte X-Wing public key; refuses a key that fails the ML-KEM encapsulation-key check.
  static Result<std::shared_ptr<HybridRecipient>> FromPublicKey(Bytes publicKey);
  // Parses "age1pq1" + bech32 of the public key (lower case only).
  static Result<std::shared_ptr<HybridRecipient>> ParseString(std::string_view s);

  KeyType Type() const override { return KeyType::Hybrid; }
  std::string String() const override;
  Result<std::vector<Stanza>> Wrap(const SecretBytes& fileKey) const override;
  std::vector<std::string> Labels() const override { return {"postquantum"}; }
  const Bytes& PublicKey() const { return pk_; }

 private:
  HybridRecipient() = default;
  Bytes pk_;
};

}  // namespace keyfern::age
