// SPDX-License-Identifier: GPL-3.0-or-later
// The password exports of Chrome and Chromium (name,url,username,password and, newer,
// note) and of Firefox (url,username,password,httpRealm,formActionOrigin,guid,
// timeCreated,timeLastUsed,timePasswordChanged). Both are flat: no folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Error.h"
#include "ImportedEntry.h"

namespace keyfern::import {

bool IsChromeCsvHeader(const std::vector<std::string>& header);
bool IsFirefoxCsvHeader(const std::vector<std::string>& header);
Result<ImportedData> ParseChromeCsv(std::string_view text);
Result<ImportedData> ParseFirefoxCsv(std::string_view text);

}  // namespace keyfern::import
