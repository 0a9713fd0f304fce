// SPDX-License-Identifier: GPL-3.0-or-later
// The committed legacy keyring fixtures (tests/fixtures/gpg), copied into a temporary
// folder with owner-only permissions, and the key manifest written beside them.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "TestSupport.h"

namespace keyfern::test {

inline constexpr const char* kFixturePassphrase = "fixture-passphrase";

struct FixtureKey {
  std::string fpr, keyId, subFpr, subKeyId;
};

// name (alice, bob, dave, old4096, old2048, carol, eve) -> fingerprints and key IDs.
inline std::map<std::string, FixtureKey> FixtureKeys() {
  std::map<std::string, FixtureKey> keys;
  std::ifstream in(FixturesDir() / "gpg" / "keys.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name;
    FixtureKey k;
    if (ls >> name >> k.fpr >> k.keyId >> k.subFpr >> k.subKeyId) keys[name] = k;
  }
  return keys;
}

// Copies keyring set `set` (full, protected, plain) into dir/<set>, mode 0600.
inline fs::path CopyKeyrings(const TempDir& dir, const std::string& set) {
  fs::path to = dir / set;
  fs::create_directories(to);
  fs::permissions(to, fs::perms::owner_all);
  for (const char* name : {"secring.gpg", "pubring.gpg"}) {
    fs::copy_file(FixturesDir() / "gpg" / set / name, to / name, fs::copy_options::overwrite_existing);
    fs::permissions(to / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  return to;
}

}  // namespace keyfern::test
