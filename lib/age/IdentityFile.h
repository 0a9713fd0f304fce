// SPDX-License-Identifier: GPL-3.0-or-later
// Identity files as the age tools write them: one identity per line, "#" comments and blank
// lines ignored, X25519 and hybrid identities in any mix.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "age/KeyIdentity.h"

namespace keyfern::age {

class IdentityFile {
 public:
  // A malformed line fails with its line number; the line's content is never quoted.
  // A file without identities gives an empty list (the caller decides whether that is an error).
  static Result<std::vector<std::shared_ptr<KeyIdentity>>> Parse(std::string_view text);
};

}  // namespace keyfern::age
