// SPDX-License-Identifier: GPL-3.0-or-later
// Who can open which files: finding the files of a vault that are encrypted to one key, and
// taking that key off a file by re-encrypting it to the file's other recipients.
#pragma once

#include <string>
#include <vector>

#include "Error.h"
#include "Progress.h"
#include "Provider.h"

namespace keyfern {

// Whether two recipient identifiers name the same key. Age recipient strings and OpenPGP
// fingerprints are compared ignoring letter case.
bool SameFingerprint(const std::string& a, const std::string& b);

// The files below root, in walk order (each folder's entries by name, hidden folders entered,
// hidden files and links skipped), that the provider recognises by their first 1024 bytes and
// whose metadata lists fingerprint (ignoring case). Unreadable entries are passed over; the
// search itself never fails. progress (optional) gets the number of files to examine and a
// step per file; its Cancel ends the search early with what was found so far.
std::vector<std::string> FindFilesSharedWith(Provider& provider, const std::string& root,
                                             const std::string& fingerprint, Progress* progress = nullptr);

enum class RevokeOutcome {
  Revoked,       // the file was rewritten without the key
  WouldLockOut,  // nothing written: none of the user's own keys would remain (allowLockout unset)
  Failed,        // nothing written; Err says why
};

struct RevokeResult {
  RevokeOutcome Outcome = RevokeOutcome::Failed;
  Error Err;
};

// Rewrites path encrypted to its recipients minus every entry equal to fingerprint (ignoring
// case), through the provider's atomic write, so a failure leaves the old file in place.
// An empty remainder means the provider's own keys. The plaintext is wiped on every way out.
// Refuses, writing nothing, when the remainder is empty and fingerprint is itself one of the
// user's own keys (the write would give the key its access back), and, unless allowLockout is
// set, when the remainder holds none of the user's own keys.
RevokeResult RevokeAccess(Provider& provider, const std::string& path, const std::string& password,
                          const std::string& fingerprint, bool allowLockout);

}  // namespace keyfern
