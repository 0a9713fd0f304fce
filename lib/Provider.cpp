// SPDX-License-Identifier: GPL-3.0-or-later
#include "Provider.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileOps.h"
#include "ScopeGuard.h"
#include "Security.h"

namespace keyfern {

Result<Bytes> ReadFileBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", path, errno);
  auto closer = ScopeExit([fd] { ::close(fd); });
  // Read straight into a buffer of the file's size (and one byte, to see the end in the same
  // read); no separate read buffer. A file that grows meanwhile moves to a larger buffer and
  // the old one is wiped, so no copy of its content stays behind.
  struct stat st{};
  std::size_t size = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<std::size_t>(st.st_size);
  Bytes out(size + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      Bytes bigger(out.size() * 2 + 4096);
      std::copy(out.begin(), out.end(), bigger.begin());
      Burn(out);
      out.swap(bigger);
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      Burn(out);
      return Error::Sys("read", path, e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<Bytes> Provider::Encrypt(const Bytes& plainText) { return EncryptFor(plainText, {}); }

Result<Bytes> Provider::ReadEncryptedBytesFromFile(const std::string& path, const std::string& password) {
  auto data = ReadFileBytes(path);
  if (!data) return data.err;
  auto wipe = ScopeExit([&] { Burn(data.value); });
  return Decrypt(password, data.value);
}

Result<std::string> Provider::ReadEncryptedTextFromFile(const std::string& path, const std::string& password) {
  auto plain = ReadEncryptedBytesFromFile(path, password);
  auto wipe = ScopeExit([&] { Burn(plain.value); });
  if (!plain) return plain.err;
  return std::string(plain.value.begin(), plain.value.end());
}

Error Provider::WriteEncryptedBytesToFile(const std::string& path, const Bytes& plainText) {
  return WriteEncryptedBytesToFilePath(path, plainText, {});
}

Error Provider::WriteEncryptedBytesToFilePath(const std::string& path, const Bytes& plainText,
                                              const std::vector<std::string>& recipients) {
  auto cipher = EncryptFor(plainText, recipients);
  auto wipe = ScopeExit([&] { Burn(cipher.value); });
  if (!cipher) return cipher.err;
  return WriteAtomic(path, cipher.value);
}

Error Provider::WriteEncryptedTextToFile(const std::string& path, const std::string& plainText) {
  return WriteEncryptedTextToFilePath(path, plainText, {});
}

Error Provider::WriteEncryptedTextToFilePath(const std::string& path, const std::string& plainText,
                                             const std::vector<std::string>& recipients) {
  Bytes copy(plainText.begin(), plainText.end());
  auto wipe = ScopeExit([&] { Burn(copy); });
  return WriteEncryptedBytesToFilePath(path, copy, recipients);
}

}  // namespace keyfern
