// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/IdentityFile.h"

#include "age/KeyLines.h"

namespace keyfern::age {

Result<std::vector<std::shared_ptr<KeyIdentity>>> IdentityFile::Parse(std::string_view text) {
  return ParseKeyLines<std::shared_ptr<KeyIdentity>>(text, "identity", KeyIdentity::Parse);
}

}  // namespace keyfern::age
