// SPDX-License-Identifier: GPL-3.0-or-later
// Bitwarden's CSV export of a personal vault (folder,favorite,type,name,notes,fields,
// reprompt,login_uri,login_username,login_password,login_totp) or of an organisation
// (collections in place of folder). Cards and identities are not in this export.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Error.h"
#include "ImportedEntry.h"

namespace keyfern::import {

bool IsBitwardenCsvHeader(const std::vector<std::string>& header);
Result<ImportedData> ParseBitwardenCsv(std::string_view text);
// Bitwarden nests folders by "/" in their names.
std::vector<std::string> BitwardenFolderPath(const std::string& name);

}  // namespace keyfern::import
