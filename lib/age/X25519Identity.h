// SPDX-License-Identifier: GPL-3.0-or-later
// The X25519 identity type: "AGE-SECRET-KEY-1..." strings; unwraps "X25519" stanzas.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "age/KeyIdentity.h"
#include "age/X25519Recipient.h"

namespace keyfern::age {

class X25519Identity : public KeyIdentity {
 public:
  // From a 32-byte secret scalar.
  static Result<std::shared_ptr<X25519Identity>> FromSecret(SecretBytes secret);
  // Parses "AGE-SECRET-KEY-1..." (upper case only).
  static Result<std::shared_ptr<X25519Identity>> ParseString(std::string_view s);
  static Result<std::shared_ptr<X25519Identity>> GenerateNew();

  KeyType Type() const override { return KeyType::X25519; }
  std::string String() const override;
  std::shared_ptr<KeyRecipient> Recipient() const override;
  Result<std::optional<SecretBytes>> Unwrap(const std::vector<Stanza>& stanzas) const override;

 private:
  X25519Identity() = default;
  SecretBytes sk_;
  std::array<std::uint8_t, 32> pk_{};
};

}  // namespace keyfern::age
