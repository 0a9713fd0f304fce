// SPDX-License-Identifier: GPL-3.0-or-later
// KeePassXC's CSV export: "Group","Title","Username","Password","URL","Notes" and, from
// version 2.6 on, "TOTP","Icon","Last Modified","Created". The group is a path from the
// root group, "/"-separated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Error.h"
#include "ImportedEntry.h"

namespace keyfern::import {

bool IsKeePassCsvHeader(const std::vector<std::string>& header);
Result<ImportedData> ParseKeePassCsv(std::string_view text);

}  // namespace keyfern::import
