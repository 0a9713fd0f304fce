// SPDX-License-Identifier: GPL-3.0-or-later
// The X25519 recipient type: "age1..." strings, "-> X25519 <share>" stanzas.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "age/KeyRecipient.h"

namespace keyfern::age {

class X25519Recipient : public KeyRecipient {
 public:
  explicit X25519Recipient(const std::array<std::uint8_t, 32>& publicKey) : pk_(publicKey) {}
  // Parses "age1" + bech32 of the 32-byte public key (lower case only).
  static Result<std::shared_ptr<X25519Recipient>> ParseString(std::string_view s);

  KeyType Type() const override { return KeyType::X25519; }
  std::string String() const override;
  Result<std::vector<Stanza>> Wrap(const SecretBytes& fileKey) const override;
  const std::array<std::uint8_t, 32>& PublicKey() const { return pk_; }

 private:
  std::array<std::uint8_t, 32> pk_;
};

}  // namespace keyfern::age
