// SPDX-License-Identifier: GPL-3.0-or-later
// How imported entries become vault files: safe names, the secret's text layout, and the
// preview of an import (what goes where, what clashes with existing secrets, what is
// passed over and why). Building a plan reads the vault but writes nothing.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Error.h"
#include "ImportedEntry.h"

namespace keyfern::import {

// What to do with an entry whose name a secret in the vault already has.
enum class ClashPolicy {
  Skip,     // leave the existing secret, import nothing for this entry
  Rename,   // import under "name (2)", "name (3)", ...
  Replace,  // the existing secret goes to the vault's trash, the imported one takes its place
};

// A file name (without extension) made safe from an entry's title: no slashes or control
// characters, no leading dots, valid UTF-8, at most 200 bytes; "untitled" when nothing is left.
std::string SafeName(std::string_view title);
// A folder name the same way; at the top of the vault the contacts' folder name
// ("recipients") becomes "recipients (imported)".
std::string SafeFolderName(std::string_view name, bool atVaultTop);
// The secret's text: the password on the first line, then "user: ", one "url: " line per
// URL, custom fields as "key: value", the one-time-code URI, then the notes. Entries of
// pass and passage stores keep their text as it is.
std::string RenderEntryText(const ImportedEntry& e);

struct PlannedItem {
  std::size_t entry = 0;   // index into ImportedData::entries
  std::string folder;      // folder relative to the vault root ("" for the root)
  std::string name;        // file name, ".pq" included
  bool write = false;      // false: passed over, see skipReason
  std::string skipReason;
  bool clash = false;              // a secret of this name was there
  std::vector<std::string> clashWith;  // the existing secrets (relative paths), for Replace
  bool renamed = false;
  std::string Rel() const { return folder.empty() ? name : folder + "/" + name; }
};

struct ImportPlan {
  std::string root;  // the vault root
  std::string into;  // the folder imported into, relative to the root ("" for the root)
  ClashPolicy policy = ClashPolicy::Rename;
  std::vector<PlannedItem> items;           // one per entry, in the source's order
  std::map<std::string, std::size_t> perFolder;  // files to write per folder ("" = root)
  std::size_t toWrite = 0, clashes = 0, skipped = 0, recycled = 0;
  std::vector<std::string> attachments;  // "Email/GitHub: 2 attachments not imported (a.png, b.txt)"
  std::vector<std::string> notices;      // the source's own notices (items it could not turn into entries)
};

// Fails for an `into` that leaves the vault or names the trash or the contacts' folder.
Result<ImportPlan> BuildImportPlan(const ImportedData& data, const std::string& root, const std::string& into,
                                   ClashPolicy policy);

}  // namespace keyfern::import
