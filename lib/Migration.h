// SPDX-License-Identifier: GPL-3.0-or-later
// Upgrading legacy OpenPGP files to age, and auditing a vault's formats.
#pragma once

#include <string>
#include <vector>

#include "Error.h"
#include "Progress.h"
#include "Provider.h"
#include "Records.h"

namespace keyfern {

// Re-encrypts one legacy file for the destination's own recipients and securely
// removes the original. Returns the new path (also together with an error when only
// the final removal failed).
Result<std::string> MigrateFile(const std::string& path, const ProviderPtr& srcProvider,
                                const ProviderPtr& dstProvider, const std::string& password);

// What a vault upgrade did.
struct VaultMigrationReport {
  std::size_t found = 0;     // legacy files the walk listed
  std::size_t migrated = 0;  // of them, upgraded and removed (also when only the removal failed)
  // New names whose earlier occupant was moved to the vault's trash to make room, in walk order.
  std::vector<std::string> trashed;
  bool cancelled = false;    // stopped on request before every file was handled
};

// Migrates every legacy file below root; hidden files and folders are left alone.
// A file whose new name is taken has the occupant moved to the vault's trash first.
// Several files are migrated at once. The first failure in walk order is returned; every
// file before it is migrated, and files after it that were already under way finish too.
// progress (optional) gets the number of legacy files and a step for each one handled; its
// Cancel stops the upgrade after the files in progress, each of which is finished. report
// (optional) receives the counts and the trashed names.
Error MigrateVault(const std::string& root, const ProviderPtr& srcProvider, const ProviderPtr& dstProvider,
                   const std::string& password, Progress* progress = nullptr,
                   VaultMigrationReport* report = nullptr);

// Counts the vault's files by format. The record is filled even when an error is returned.
// progress (optional) counts the files looked at; its Cancel ends the walk early.
Result<VaultAudit> AuditVault(const std::string& root, const ProviderPtr& gpg, const ProviderPtr& age,
                              Progress* progress = nullptr);

// Re-encrypts an age file that is not post-quantum (X25519 or mixed recipients) to hybrid
// recipients only: the user's own hybrid keys and the file's hybrid recipients. The exact
// plaintext bytes are kept; the previous version is copied to the vault's trash first.
// Recipients without a hybrid key lose access.
Error UpgradeAgeFile(const std::string& vaultRoot, const std::string& path, const ProviderPtr& age);

// The name a migrated file gets: extension replaced by ".pq", or ".migrated.pq" appended
// when the legacy file already ends in ".pq".
std::string MigratedName(const std::string& path);

}  // namespace keyfern
