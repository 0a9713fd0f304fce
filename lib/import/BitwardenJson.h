// SPDX-License-Identifier: GPL-3.0-or-later
// Bitwarden's unencrypted JSON export: folders (or an organisation's collections) and items
// of the types login, secure note, card, identity and SSH key, with custom fields. Its
// encrypted variants cannot be read and are named as such.
#pragma once

#include <string_view>

#include "Error.h"
#include "ImportedEntry.h"

namespace keyfern::import {

bool LooksLikeBitwardenJson(std::string_view head);
Result<ImportedData> ParseBitwardenJson(std::string_view text);

}  // namespace keyfern::import
