// SPDX-License-Identifier: GPL-3.0-or-later
// Recipient files as the age tools read them: one recipient string per line, "#" comments and
// blank lines ignored.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "age/KeyRecipient.h"

namespace keyfern::age {

class RecipientFile {
 public:
  // A malformed line fails with its line number.
  static Result<std::vector<std::shared_ptr<KeyRecipient>>> Parse(std::string_view text);
};

}  // namespace keyfern::age
