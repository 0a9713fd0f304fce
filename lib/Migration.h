// Upgrading legacy OpenPGP files to age, and auditing a vault's formats.
#pragma once

#include <string>

#include "Error.h"
#include "Provider.h"
#include "Records.h"

namespace keyfern {

// Re-encrypts one legacy file for the destination's own recipients and securely
// removes the original. Returns the new path (also together with an error when only
// the final removal failed).
Result<std::string> MigrateFile(const std::string& path, const ProviderPtr& srcProvider,
                                const ProviderPtr& dstProvider, const std::string& password);

// Migrates every legacy file below root; hidden files and folders are left alone.
// A file whose new name is taken has the occupant moved to the vault's trash first.
// Several files are migrated at once. The first failure in walk order is returned; every
// file before it is migrated, and files after it that were already under way finish too.
Error MigrateVault(const std::string& root, const ProviderPtr& srcProvider, const ProviderPtr& dstProvider,
                   const std::string& password);

// Counts the vault's files by format. The record is filled even when an error is returned.
Result<VaultAudit> AuditVault(const std::string& root, const ProviderPtr& gpg, const ProviderPtr& age);

// Re-encrypts an age file that is not post-quantum (X25519 or mixed recipients) to hybrid
// recipients only: the user's own hybrid keys and the file's hybrid recipients. The exact
// plaintext bytes are kept; the previous version is copied to the vault's trash first.
// Recipients without a hybrid key lose access.
Error UpgradeAgeFile(const std::string& vaultRoot, const std::string& path, const ProviderPtr& age);

// The name a migrated file gets: extension replaced by ".pq", or ".migrated.pq" appended
// when the legacy file already ends in ".pq".
std::string MigratedName(const std::string& path);

}  // namespace keyfern
