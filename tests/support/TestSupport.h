// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers shared by the test programs: temporary folders, file I/O, paths.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace keyfern::test {

namespace fs = std::filesystem;

// The source and build folders of this build (TestPaths.cpp holds them, so that no other
// test file's object depends on where the tree lies and a compiler cache serves every clone).
extern const char* const kSourceDir;
extern const char* const kBinaryDir;

inline fs::path SourceDir() { return kSourceDir; }
// Published conformance vectors, copied into the repository (tests/vectors/README.md).
inline fs::path VectorsDir() { return SourceDir() / "tests" / "vectors"; }
inline fs::path BinaryDir() { return kBinaryDir; }
inline fs::path FixturesDir() { return SourceDir() / "tests" / "fixtures"; }

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "keyfern-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // Give back write and search bits a test may have taken away, then remove.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline std::vector<std::uint8_t> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), {}};
}
inline std::string ReadText(const fs::path& p) {
  auto b = ReadBytes(p);
  return {b.begin(), b.end()};
}
inline void WriteFile(const fs::path& p, const std::string& content, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  fs::permissions(p, mode);
}
inline void WriteFile(const fs::path& p, const std::vector<std::uint8_t>& content) {
  WriteFile(p, std::string(content.begin(), content.end()));
}
inline std::vector<std::uint8_t> ToBytes(const std::string& s) { return {s.begin(), s.end()}; }

// Runs a shell command, returning its exit status and capturing stdout.
inline int Run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string acc;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) acc.append(buf, n);
  int st = pclose(p);
  if (out) *out = acc;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Peer tools are required: a missing one fails the test, never skips it.
inline bool HaveTool(const std::string& name) {
  return Run("command -v " + name + " >/dev/null 2>&1") == 0;
}

}  // namespace keyfern::test
