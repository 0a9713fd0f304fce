// SPDX-License-Identifier: GPL-3.0-or-later
// 1Password's export format, 1PUX: a zip archive whose "export.data" is a JSON document of
// accounts, vaults and items (login fields, sections of fields, notes, URLs, one-time
// passwords); attached files sit beside it under "files/" and are reported, not imported.
#pragma once

#include "Bytes.h"
#include "Error.h"
#include "ImportedEntry.h"

namespace keyfern::import {

// A zip archive (its local file header signature).
bool LooksLikeZip(const Bytes& head);
Result<ImportedData> ReadOnePux(const Bytes& archive);
// The JSON document alone (for tests and fuzzing).
Result<ImportedData> ParseOnePuxData(std::string_view json);

}  // namespace keyfern::import
