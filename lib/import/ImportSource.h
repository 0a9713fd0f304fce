// SPDX-License-Identifier: GPL-3.0-or-later
// The sources an import reads: their names, guessing one from a file's content or a
// folder's layout, and reading a source into entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Error.h"
#include "ImportedEntry.h"
#include "Kdbx.h"
#include "PassStore.h"
#include "Progress.h"

namespace keyfern::import {

enum class ImportFormat {
  Kdbx,
  KeePassXml,
  KeePassCsv,
  BitwardenJson,
  BitwardenCsv,
  OnePux,
  OnePasswordCsv,
  ChromeCsv,
  FirefoxCsv,
  PassStore,
  PassageStore,
};

struct ImportFormatInfo {
  ImportFormat format;
  const char* id;    // the name on the command line ("kdbx", "bitwarden-json", ...)
  const char* name;  // the name shown to people
  bool plaintext;    // an export that holds every password in the clear
  bool folder;       // read from a folder rather than a file
};

const std::vector<ImportFormatInfo>& ImportFormats();
const ImportFormatInfo& FormatInfo(ImportFormat f);
std::optional<ImportFormat> FormatById(std::string_view id);

// The largest file an import reads.
inline constexpr long long kMaxImportFileSize = 256LL << 20;

// The format of a file by its first bytes (or a folder by its layout); fails with a
// message that says what the file seems to be when it is none of them.
Result<ImportFormat> GuessFormat(const std::string& path);
// The same for bytes already read, for files.
std::optional<ImportFormat> GuessFormatOfContent(const Bytes& head);

// What some sources need besides their path.
struct SourceOptions {
  KdbxKey key;                  // a KeePass database's password and/or key file
  StoreDecrypt decryptStoreFile;  // pass and passage stores
  Progress* progress = nullptr;   // store walks count their files
};

// Reads a whole source; the named format must match the content ("... is a Bitwarden CSV
// file, not KeePassXC CSV"). The source is only read, never changed.
Result<ImportedData> ReadSource(const std::string& path, ImportFormat format, const SourceOptions& options);
// Parses bytes in a file format (not the stores).
Result<ImportedData> ParseSourceBytes(const Bytes& content, ImportFormat format, const SourceOptions& options);

}  // namespace keyfern::import
