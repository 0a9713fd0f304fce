// SPDX-License-Identifier: GPL-3.0-or-later
// Safe file operations: atomic writes, secure deletion, the vault's trash.
#pragma once

#include <string>
#include <string_view>

#include "Bytes.h"
#include "Error.h"

namespace keyfern {

// Writes through a 0600 temporary sibling "<name>.tmp.<n>", fsync, then one rename
// over the target. A reader sees the complete old or the complete new content.
Error WriteAtomic(const std::string& path, const Bytes& data);
// False for a folder or a path that cannot be opened for reading.
bool fileReadable(const std::string& filename);
// One pass of random bytes over a regular file, then unlink. Never follows a final link.
Error SecureDelete(const std::string& path);
// open(O_WRONLY | O_NOFOLLOW) without creating or truncating; returns the descriptor,
// which the caller closes.
Result<int> openFileForWiping(const std::string& path);
// Renames without ever replacing an existing entry at `to` (fails with EEXIST then).
// The check and the move are one step for the kernel.
Error RenameNoReplace(const std::string& from, const std::string& to);
// Moves an item into <vaultRoot>/.trash with a JSON sidecar. Never replaces an
// earlier trashed item: names made within the same second get "_1", "_2", ...
Error MoveToTrash(const std::string& vaultRoot, const std::string& targetPath);
// Puts a copy of a regular file into the trash under the name and with the sidecar that
// MoveToTrash would give it; the file itself stays. The copy is written atomically, so
// an interruption leaves no partial item. Returns the copy's path in the trash.
Result<std::string> CopyToTrash(const std::string& vaultRoot, const std::string& targetPath);
// Takes a copy made by CopyToTrash out again (wiped), with its sidecar.
Error DiscardTrashCopy(const std::string& trashPath);
// Puts a trashed item back where its sidecar says it came from, only inside the
// vault and never over an existing entry.
Error RestoreFromTrash(const std::string& vaultRoot, const std::string& trashPath);
// Removes leftovers of interrupted atomic writes below root (names ending in
// ".tmp." and decimal digits). Reports nothing.
void CleanupTempFiles(const std::string& root);
// Whether a name is one of WriteAtomic's temporary names: "<anything>.tmp.<decimal digits>".
bool IsTempFileName(std::string_view name);

// The sidecar record of a trashed item.
struct TrashMetadata {
  std::string OriginalPath;
  std::string TrashedAt;
};
// The sidecar's exact bytes: two keys in order, two-space indent, no final line feed.
std::string MarshalTrashMetadata(const TrashMetadata& m);
// Accepts any JSON object; other keys are ignored.
Result<TrashMetadata> UnmarshalTrashMetadata(const std::string& json);

}  // namespace keyfern
