// A folder walk in lexical order that never follows symbolic links to folders.
#pragma once

#include <functional>
#include <string>

#include <sys/stat.h>

#include "Error.h"

namespace keyfern {

enum class WalkAction { Continue, SkipDir, Stop };

// Called for root first, then for every entry below it, each folder's entries sorted
// by name and listed before any of them is visited. `st` is the entry's lstat; `err`
// is set when the entry could not be examined or, for a folder, listed (the callback
// is then called a second time for that folder with the listing error).
using WalkFunc = std::function<WalkAction(const std::string& path, const struct stat& st, const Error& err)>;

// Returns the error with which a callback stopped the walk, if it asked to stop after
// an error; otherwise none.
Error WalkVault(const std::string& root, const WalkFunc& fn);

// The last element of a path ("a/b/c.txt" -> "c.txt").
std::string BaseName(const std::string& path);

}  // namespace keyfern
