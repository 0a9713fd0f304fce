// SPDX-License-Identifier: GPL-3.0-or-later
// The recipient side of a stanza type, and the extension point for stanza types of our own:
// a recipient supplies its stanzas for a file key and a label set.
#pragma once

#include <string>
#include <vector>

#include "Error.h"
#include "age/SecretBytes.h"
#include "age/Stanza.h"

namespace keyfern::age {

class Recipient {
 public:
  virtual ~Recipient() = default;
  // The stanzas that carry the 16-byte file key for this recipient (a custom type may ignore the
  // key, e.g. a stanza that only names recipients). Stanzas must satisfy Stanza::Validate.
  virtual Result<std::vector<Stanza>> Wrap(const SecretBytes& fileKey) const = 0;
  // The labels of this recipient. Every recipient of one file must report the same set
  // (compared sorted), so recipients that must not be mixed cannot be. Default: none.
  virtual std::vector<std::string> Labels() const { return {}; }
};

}  // namespace keyfern::age
