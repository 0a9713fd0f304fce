// SPDX-License-Identifier: GPL-3.0-or-later
// The scrypt passphrase recipient type. Its stanza must be the only one in a header: its label
// is random, so it never matches another recipient's label set.
#pragma once

#include <memory>
#include <string_view>

#include "age/Recipient.h"

namespace keyfern::age {

class ScryptRecipient : public Recipient {
 public:
  static constexpr int kDefaultWorkFactor = 18;
  // Refuses an empty passphrase.
  static Result<std::shared_ptr<ScryptRecipient>> New(std::string_view passphrase);
  // log2 of the scrypt cost N, 1..30.
  Error SetWorkFactor(int logN);
  int WorkFactor() const { return logN_; }

  Result<std::vector<Stanza>> Wrap(const SecretBytes& fileKey) const override;
  std::vector<std::string> Labels() const override;

 private:
  ScryptRecipient() = default;
  SecretBytes passphrase_;
  int logN_ = kDefaultWorkFactor;
};

}  // namespace keyfern::age
