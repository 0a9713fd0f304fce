// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/RecipientFile.h"

#include "age/KeyLines.h"

namespace keyfern::age {

Result<std::vector<std::shared_ptr<KeyRecipient>>> RecipientFile::Parse(std::string_view text) {
  return ParseKeyLines<std::shared_ptr<KeyRecipient>>(text, "recipient", KeyRecipient::Parse);
}

}  // namespace keyfern::age
