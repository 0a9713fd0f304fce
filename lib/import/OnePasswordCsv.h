// SPDX-License-Identifier: GPL-3.0-or-later
// 1Password's CSV export of logins: 1Password 8 writes Title,Url,Username,Password,
// OTPAuth,Favorite,Archived,Tags,Notes; older versions let the user pick the columns
// (title, website or URL, username, password, notes, ...). Matched by column names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Error.h"
#include "ImportedEntry.h"

namespace keyfern::import {

bool IsOnePasswordCsvHeader(const std::vector<std::string>& header);
Result<ImportedData> ParseOnePasswordCsv(std::string_view text);

}  // namespace keyfern::import
