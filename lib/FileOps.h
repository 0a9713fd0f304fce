// Safe file operations: atomic writes, secure deletion, the vault's trash.
#pragma once

#include <string>

#include "Bytes.h"
#include "Error.h"

namespace keyfern {

// Writes through a 0600 temporary sibling, fsync, then one rename over the target.
Error WriteAtomic(const std::string& path, const Bytes& data);
// False for a folder or a path that cannot be opened for reading.
bool fileReadable(const std::string& filename);
// One pass of random bytes over a regular file, then unlink. Never follows a final link.
Error SecureDelete(const std::string& path);
// open(O_WRONLY | O_NOFOLLOW) without creating or truncating; returns the descriptor.
Result<int> openFileForWiping(const std::string& path);
// Moves an item into <vaultRoot>/.trash with a JSON sidecar.
Error MoveToTrash(const std::string& vaultRoot, const std::string& targetPath);
// Puts a trashed item back where its sidecar says it came from.
Error RestoreFromTrash(const std::string& vaultRoot, const std::string& trashPath);
// Removes leftovers of interrupted atomic writes below root. Reports nothing.
void CleanupTempFiles(const std::string& root);

// The sidecar record of a trashed item.
struct TrashMetadata {
  std::string OriginalPath;
  std::string TrashedAt;
};
// The sidecar's exact bytes: two keys in order, two-space indent, no final line feed.
std::string MarshalTrashMetadata(const TrashMetadata& m);
Result<TrashMetadata> UnmarshalTrashMetadata(const std::string& json);

}  // namespace keyfern
