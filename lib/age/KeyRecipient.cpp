// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/KeyRecipient.h"

#include "age/HybridRecipient.h"
#include "age/X25519Recipient.h"

namespace keyfern::age {

Result<std::shared_ptr<KeyRecipient>> KeyRecipient::Parse(std::string_view s) {
  if (s.substr(0, 7) == "age1pq1") {
    auto r = HybridRecipient::ParseString(s);
    if (!r) return r.err;
    return std::shared_ptr<KeyRecipient>(*r);
  }
  if (s.substr(0, 4) == "age1") {
    auto r = X25519Recipient::ParseString(s);
    if (!r) return r.err;
    return std::shared_ptr<KeyRecipient>(*r);
  }
  return Error::New("unknown recipient type (expected \"age1...\" or \"age1pq1...\")");
}

}  // namespace keyfern::age
