// SPDX-License-Identifier: GPL-3.0-or-later
// What every import source yields: one record per entry, in the source's order, before it
// is turned into a vault file. The strings hold secrets; Wipe() zeroes them and the
// destructor calls it.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace keyfern::import {

struct ImportedEntry {
  std::vector<std::string> group;  // folder path inside the source, outermost first
  std::string title;
  std::string username;
  std::string password;
  std::vector<std::string> urls;
  std::vector<std::pair<std::string, std::string>> fields;  // custom fields, in order
  std::string notes;
  std::string totp;  // an otpauth:// URI, or the seed as the source keeps it
  std::vector<std::string> attachments;  // names of attached files (not imported)
  bool inRecycleBin = false;
  // Stores whose entries are already vault text (pass, passage) keep the whole plaintext
  // here; it is written as it is.
  bool verbatim = false;
  std::string body;

  ImportedEntry() = default;
  ImportedEntry(const ImportedEntry&) = default;
  ImportedEntry(ImportedEntry&&) noexcept = default;
  ImportedEntry& operator=(const ImportedEntry&) = default;
  ImportedEntry& operator=(ImportedEntry&&) noexcept = default;
  ~ImportedEntry() { Wipe(); }
  void Wipe();
};

// Everything one source held.
struct ImportedData {
  std::string format;  // display name of the format read ("KeePass database (KDBX 4.1)")
  std::vector<ImportedEntry> entries;
  // Items of the source that are not entries and cannot be imported (a credit card in a
  // format without fields for it, an unknown item type): one line each, for the report.
  std::vector<std::string> notices;
  void Wipe();
};

}  // namespace keyfern::import
