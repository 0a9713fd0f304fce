// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/ByteReader.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace keyfern::age {

Result<std::size_t> ByteReader::ReadFull(std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    Result<std::size_t> r = Read(buf + got, n - got);
    if (!r) return Result<std::size_t>(got, r.err);
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

Result<std::size_t> MemoryReader::Read(std::uint8_t* buf, std::size_t n) {
  std::size_t k = n < n_ ? n : n_;
  if (k) std::memcpy(buf, p_, k);
  p_ += k;
  n_ -= k;
  return k;
}

Result<std::size_t> FdReader::Read(std::uint8_t* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    return Error::Sys("read", name_, errno);
  }
}

}  // namespace keyfern::age
