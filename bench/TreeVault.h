// SPDX-License-Identifier: GPL-3.0-or-later
// A synthetic vault of about n entries for the tree benchmarks: 20 top folders, each
// with n/420 subfolders of 20 secrets (mixed case, ".pq" and ".gpg"), plus a trash
// with sidecars and a few hidden entries.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace keyfern::bench {

inline std::size_t MakeTreeVault(const std::filesystem::path& root, std::size_t n) {
  namespace fs = std::filesystem;
  std::size_t entries = 0;
  const std::size_t sub = n / 420 > 0 ? n / 420 : 1;
  char name[64];
  for (int a = 0; a < 20; ++a) {
    std::snprintf(name, sizeof name, "%s%02d", a % 2 ? "Group" : "group", a);
    const fs::path ga = root / name;
    ++entries;
    for (std::size_t b = 0; b < sub; ++b) {
      std::snprintf(name, sizeof name, "Site-%zu", b);
      const fs::path gb = ga / name;
      fs::create_directories(gb);
      ++entries;
      for (int c = 0; c < 20; ++c) {
        std::snprintf(name, sizeof name, "%s%d.%s", c % 3 ? "login" : "Account", c, c % 5 ? "pq" : "gpg");
        std::ofstream(gb / name) << "x";
        ++entries;
      }
    }
  }
  fs::create_directories(root / ".trash");
  fs::create_directories(root / ".git");
  for (int i = 0; i < 10; ++i) {
    std::snprintf(name, sizeof name, "old%d.20240101_000000.pq", i);
    std::ofstream(root / ".trash" / name) << "x";
    std::ofstream(root / ".trash" / (std::string(name) + ".json")) << "{}";
    std::ofstream(root / ".git" / name) << "x";
  }
  return entries + 11;
}

}  // namespace keyfern::bench
