// SPDX-License-Identifier: GPL-3.0-or-later
// The vault tree as a map from folder path to its sorted child paths, read from disk.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Error.h"

namespace keyfern {

// Folder path -> ordered child paths. Every shown folder below the root has a list
// (empty for an empty folder); a path is a folder exactly when it has a list.
using TreeMap = std::unordered_map<std::string, std::vector<std::string>>;

// ".trash" first, then "recipients", then everything else.
int priorityScore(std::string_view name);

// The lower-case form of a UTF-8 name (simple per-character mapping; bytes that are
// not valid UTF-8 are kept as they are).
std::string lowerName(std::string_view name);

// Lexically cleaned path: repeated and trailing separators, "." and ".." resolved.
std::string CleanPath(std::string_view path);

// The last element of a path.
std::string_view LastElement(std::string_view path);

// Walks rootPath without following links below it and returns the sorted map. Hidden
// entries (a leading ".") are left out, except ".trash" and entries named like the
// root itself; so are ".json" sidecars anywhere below a ".trash", and the temporary files
// of atomic writes (a write going on, or the leftover of an interrupted one). The first
// entry that cannot be examined or folder that cannot be read stops the walk with its error.
// With removeTempFiles, the same walk removes those temporary files (as CleanupTempFiles
// does), and hidden folders are gone through for them too (what cannot be read there is
// passed over); only when no write can be going on.
Result<TreeMap> readTreeData(const std::string& rootPath, bool removeTempFiles = false);

// Sorts every list: priority, folders before files, then lower-cased names.
void sortTreeData(TreeMap& map);

// The icon and tint roles of a row. tintRole is empty for an untinted icon.
struct TreeRowStyle {
  std::string_view iconRole;
  std::string_view tintRole;
};
TreeRowStyle treeRowStyle(std::string_view path, bool branch);

}  // namespace keyfern
