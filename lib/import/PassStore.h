// SPDX-License-Identifier: GPL-3.0-or-later
// pass and passage stores: a folder tree of encrypted files, one secret each, whose text
// already has the layout of a vault secret (the password on the first line). pass encrypts
// with OpenPGP (".gpg"), passage with age (".age"); the caller supplies the decryption.
#pragma once

#include <functional>
#include <string>

#include "Bytes.h"
#include "Error.h"
#include "ImportedEntry.h"
#include "Progress.h"

namespace keyfern::import {

using StoreDecrypt = std::function<Result<Bytes>(const std::string& path)>;

// A pass store: ".gpg-id" at its top, or ".gpg" files. A passage store: ".age-recipients"
// or ".age" files.
bool LooksLikePassStore(const std::string& folder);
bool LooksLikePassageStore(const std::string& folder);

// Reads every file ending in `extension` below folder, in name order, passing over hidden
// files and folders (".git", ".extensions") and symbolic links. A file that cannot be
// decrypted is named in the notices; when none can, the first error is returned.
// progress, when given, counts files and may stop the walk.
Result<ImportedData> ReadPasswordStore(const std::string& folder, const std::string& extension,
                                       const StoreDecrypt& decrypt, const std::string& formatName,
                                       Progress* progress = nullptr);

}  // namespace keyfern::import
