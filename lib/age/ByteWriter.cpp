// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/ByteWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "Security.h"

namespace keyfern::age {

Error MemoryWriter::Write(const std::uint8_t* p, std::size_t n) {
  if (out_.size() + n > out_.capacity()) {
    Bytes grown;
    grown.reserve(std::max(out_.size() + n, out_.capacity() * 2));
    grown.assign(out_.begin(), out_.end());
    Burn(out_);
    out_.swap(grown);
  }
  out_.insert(out_.end(), p, p + n);
  return {};
}

Error FdWriter::Write(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", name_, errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace keyfern::age
