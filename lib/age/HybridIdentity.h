// SPDX-License-Identifier: GPL-3.0-or-later
// The hybrid post-quantum identity type: "AGE-SECRET-KEY-PQ-1..." strings holding a 32-byte
// X-Wing seed; unwraps "mlkem768x25519" stanzas.
#pragma once

#include <memory>
#include <string_view>

#include "age/HybridRecipient.h"
#include "age/KeyIdentity.h"
#include "age/XWing.h"

namespace keyfern::age {

class HybridIdentity : public KeyIdentity {
 public:
  // From a 32-byte X-Wing seed.
  static Result<std::shared_ptr<HybridIdentity>> FromSeed(SecretBytes seed);
  // Parses "AGE-SECRET-KEY-PQ-1..." (upper case only).
  static Result<std::shared_ptr<HybridIdentity>> ParseString(std::string_view s);
  static Result<std::shared_ptr<HybridIdentity>> GenerateNew();

  KeyType Type() const override { return KeyType::Hybrid; }
  std::string String() const override;
  std::shared_ptr<KeyRecipient> Recipient() const override { return recipient_; }
  Result<std::optional<SecretBytes>> Unwrap(const std::vector<Stanza>& stanzas) const override;

 private:
  HybridIdentity() = default;
  SecretBytes seed_;
  XWing::PrivateKey key_;  // expanded once from the seed
  std::shared_ptr<HybridRecipient> recipient_;
};

}  // namespace keyfern::age
