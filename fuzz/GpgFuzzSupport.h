// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by the OpenPGP fuzz targets: one private temporary folder per process, the
// committed fixture keyrings, and writing an input to a 0600 file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace keyfern::fuzz {

inline const std::string& TempDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/keyfern-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

inline std::string Fixture(const std::string& rel) { return std::string(KEYFERN_SOURCE_DIR) + "/tests/fixtures/gpg/" + rel; }

// Replaces the file at TempDir()/name with the bytes, mode 0600.
inline std::string WriteInput(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::string path = TempDir() + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

// A 0600 copy of a fixture keyring in TempDir() (the checked-out files are world-readable,
// which the provider refuses).
inline std::string PrivateFixture(const std::string& rel, const std::string& name) {
  std::FILE* f = std::fopen(Fixture(rel).c_str(), "rb");
  if (!f) std::abort();
  std::string bytes;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  std::fclose(f);
  return WriteInput(name, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace keyfern::fuzz
