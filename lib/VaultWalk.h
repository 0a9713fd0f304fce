// SPDX-License-Identifier: GPL-3.0-or-later
// The one folder walk of the vault: lexical order, symbolic links never followed.
//
// Every caller that goes over a vault (the tree, the audit, migration, the contact scans, the
// removal of stale temporary files) uses it. Folders are opened relative to their parent's
// descriptor, the type of an entry comes from the folder listing (an lstat only where the file
// system does not give it), and a callback can open an entry relative to its folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "Error.h"

namespace keyfern {

enum class WalkAction { Continue, SkipDir, Stop };

enum class EntryType : unsigned char { Directory, Regular, Link, Other };

// One visited entry. Valid only during the callback (path included): copy what is kept.
struct WalkEntry {
  const std::string& path;  // root, or root + "/" + relative path
  std::string_view name;    // the last element of path
  EntryType type;           // as listed (never following a link); Other when it could not be examined
  int depth;                // 0 for the root
  // The second call for a folder whose listing failed (the error comes with it).
  bool listingFailed;

  bool isDir() const { return type == EntryType::Directory; }

  // openat on the entry's folder (O_CLOEXEC added): -1 with errno on failure.
  int openAt(int flags) const;

  int dirFd;             // the folder holding the entry, or AT_FDCWD
  const char* relative;  // the name to open relative to dirFd (the full path with AT_FDCWD)
};

struct WalkOptions {
  // Take the root's type following a link (a vault reached through a link to its folder).
  // Links below the root are never followed either way.
  bool followRootLink = false;
};

// Called for the root first, then for every entry below it, each folder's entries sorted by
// name (bytes) and listed before any of them is visited. `err` is set when an entry could not
// be examined or, for a folder, listed (the callback is then called a second time for that
// folder, with listingFailed set). SkipDir on a folder leaves out everything below it.
using WalkFunc = std::function<WalkAction(const WalkEntry& entry, const Error& err)>;

// Returns the error with which a callback stopped the walk (Stop on a call that carried an
// error), or the root's own error when it cannot be examined; otherwise none.
Error WalkVault(const std::string& root, const WalkFunc& fn, WalkOptions options = {});

// The last element of a path ("a/b/c.txt" -> "c.txt").
std::string BaseName(const std::string& path);

}  // namespace keyfern
