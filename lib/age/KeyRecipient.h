// SPDX-License-Identifier: GPL-3.0-or-later
// A public-key recipient of a native type, with its string form ("age1...", "age1pq1...").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "age/Recipient.h"

namespace keyfern::age {

enum class KeyType { X25519, Hybrid };

class KeyRecipient : public Recipient {
 public:
  virtual KeyType Type() const = 0;
  // The canonical (lower-case) recipient string.
  virtual std::string String() const = 0;

  // Parses a recipient string: "age1pq1..." as hybrid, other "age1..." as X25519.
  // Case-strict like the reference: recipients are lower case. Errors never quote the string.
  static Result<std::shared_ptr<KeyRecipient>> Parse(std::string_view s);
};

}  // namespace keyfern::age
