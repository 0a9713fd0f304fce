// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the import tests: KeePass databases made by keepassxc-cli, fixtures, lookups.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ImportedEntry.h"
#include "TestSupport.h"

namespace keyfern::test {

inline fs::path ImportFixtures() { return FixturesDir() / "import"; }

// Quotes a word for the shell.
inline std::string Sh(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// keepassxc-cli imports a KeePass XML file into a new database with a password and/or a
// key file (an existing file is used as it is; a missing one is made by keepassxc-cli).
inline void MakeKeePassDb(const fs::path& xml, const fs::path& db, const std::optional<std::string>& password,
                          const std::optional<fs::path>& keyFile) {
  ASSERT_TRUE(HaveTool("keepassxc-cli")) << "keepassxc-cli (package keepassxc) is needed";
  std::string cmd;
  if (password) cmd = "printf '%s\\n%s\\n' " + Sh(*password) + " " + Sh(*password) + " | ";
  cmd += "keepassxc-cli import -q";
  if (password) cmd += " -p";
  if (keyFile) cmd += " --set-key-file " + Sh(keyFile->string());
  cmd += " " + Sh(xml.string()) + " " + Sh(db.string());
  if (!password) cmd += " </dev/null";
  std::string out;
  ASSERT_EQ(Run(cmd + " 2>&1", &out), 0) << out;
}

inline const import::ImportedEntry* FindEntry(const import::ImportedData& d, const std::string& path) {
  for (const auto& e : d.entries) {
    std::string p;
    for (const auto& g : e.group) p += g + "/";
    if (p + e.title == path) return &e;
  }
  return nullptr;
}

inline std::string FieldOf(const import::ImportedEntry& e, const std::string& key) {
  for (const auto& [k, v] : e.fields)
    if (k == key) return v;
  return "<none>";
}

}  // namespace keyfern::test
