// SPDX-License-Identifier: GPL-3.0-or-later
// A public-key identity of a native type, with its string form ("AGE-SECRET-KEY-1...",
// "AGE-SECRET-KEY-PQ-1...") and the recipient derived from it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "age/Identity.h"
#include "age/KeyRecipient.h"

namespace keyfern::age {

class KeyIdentity : public Identity {
 public:
  virtual KeyType Type() const = 0;
  // The identity string (upper case). It is secret: wipe it with BurnString when done.
  virtual std::string String() const = 0;
  // The recipient that encrypts to this identity.
  virtual std::shared_ptr<KeyRecipient> Recipient() const = 0;

  // Parses an identity string: "AGE-SECRET-KEY-PQ-1..." as hybrid, "AGE-SECRET-KEY-1..." as X25519.
  // Errors never quote the string.
  static Result<std::shared_ptr<KeyIdentity>> Parse(std::string_view s);
  // A new random identity of the given type.
  static Result<std::shared_ptr<KeyIdentity>> Generate(KeyType type);
};

}  // namespace keyfern::age
