// SPDX-License-Identifier: GPL-3.0-or-later
// The scrypt passphrase identity type: unwraps an "scrypt" stanza, which must be alone in its
// header, refusing work factors above a settable maximum.
#pragma once

#include <memory>
#include <string_view>

#include "age/Identity.h"

namespace keyfern::age {

class ScryptIdentity : public Identity {
 public:
  static constexpr int kDefaultMaxWorkFactor = 20;
  static Result<std::shared_ptr<ScryptIdentity>> New(std::string_view passphrase);
  // Files whose work factor is above this are refused (scrypt at logN 20 takes 1 GiB).
  Error SetMaxWorkFactor(int logN);
  int MaxWorkFactor() const { return maxLogN_; }

  Result<std::optional<SecretBytes>> Unwrap(const std::vector<Stanza>& stanzas) const override;

 private:
  ScryptIdentity() = default;
  SecretBytes passphrase_;
  int maxLogN_ = kDefaultMaxWorkFactor;
};

}  // namespace keyfern::age
