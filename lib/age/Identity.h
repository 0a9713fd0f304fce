// SPDX-License-Identifier: GPL-3.0-or-later
// The identity side of a stanza type: finds its stanza in a header and unwraps the file key.
#pragma once

#include <optional>
#include <vector>

#include "Error.h"
#include "age/SecretBytes.h"
#include "age/Stanza.h"

namespace keyfern::age {

class Identity {
 public:
  virtual ~Identity() = default;
  // Tries every stanza of the header in order. Returns the file key; nullopt when no stanza is
  // for this identity (stanzas of other types are skipped); an error when a stanza of its own
  // type is malformed, which means the whole file must be refused.
  virtual Result<std::optional<SecretBytes>> Unwrap(const std::vector<Stanza>& stanzas) const = 0;
};

}  // namespace keyfern::age
