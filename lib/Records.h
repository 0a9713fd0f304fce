// SPDX-License-Identifier: GPL-3.0-or-later
// The records the providers, migration and the user interface share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace keyfern {

// A wall-clock time; the zero value (the epoch) means "none".
using Time = std::chrono::system_clock::time_point;
inline bool IsZero(Time t) { return t == Time{}; }

struct RecipientInfo {
  std::string ID;
  std::string Name;
  std::string Fingerprint;
  bool HasPrivateKey = false;
  Time Created{};
};

struct FileMetadata {
  std::string Format;
  bool IsStateOfArt = false;
  std::string RecipientInfo;
  std::string SecurityStatus;
  std::vector<std::string> Recipients;
  std::vector<std::string> RecipientFingerprints;
};

struct KeyInfo {
  std::string Fingerprint;
  std::string ID;
  std::string Algorithm;
  std::int64_t Bits = 0;
  Time Created{};
  Time Expires{};
  std::vector<std::string> Identities;
  bool IsSubkey = false;
  bool IsStateOfArt = true;
  std::string SecurityReason;
  bool HasPrivateKey = false;
};

struct EncryptionReport {
  bool IsStateOfArt = false;
  std::vector<KeyInfo> Keys;
};

// A file the audit found not protected by post-quantum recipients alone.
struct AuditFinding {
  std::string Path;  // as found by the walk (below the audited root)
  std::string Kind;  // what protects it ("Legacy GPG", "Classical (X25519)", ...)
};

struct VaultAudit {
  std::int64_t TotalFiles = 0;
  std::int64_t PQFiles = 0;         // age files whose every recipient stanza is hybrid
  std::int64_t ClassicalFiles = 0;  // other age files: X25519, passphrase, mixed or unknown stanzas
  std::int64_t GPGFiles = 0;
  std::int64_t UnknownFiles = 0;
  std::int64_t SecurityScore = 0;
  std::string Recommendation;
  std::vector<AuditFinding> NotPostQuantum;  // the legacy and classical files, in walk order
};

}  // namespace keyfern
