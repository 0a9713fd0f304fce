// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/ArmorWriter.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Security.h"
#include "age/Armor.h"
#include "age/Base64.h"

namespace keyfern::age {

ArmorWriter::~ArmorWriter() { Burn(pending_, sizeof pending_); }

Error ArmorWriter::start() {
  if (started_) return {};
  started_ = true;
  std::string begin(kArmorBegin);
  begin += '\n';
  return out_.Write(reinterpret_cast<const std::uint8_t*>(begin.data()), begin.size());
}

Error ArmorWriter::Write(const std::uint8_t* p, std::size_t n) {
  if (closed_) return Error::New("write after close");
  if (Error e = start()) return e;
  while (n > 0) {
    std::size_t k = std::min(n, sizeof pending_ - pendingLen_);
    std::memcpy(pending_ + pendingLen_, p, k);
    pendingLen_ += k;
    p += k;
    n -= k;
    // A full line is written only when more data follows, so the last line may be a full one.
    if (pendingLen_ == sizeof pending_ && n > 0) {
      std::string line = Base64EncodePadded(pending_, pendingLen_);
      line += '\n';
      pendingLen_ = 0;
      if (Error e = out_.Write(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())) return e;
    }
  }
  return {};
}

Error ArmorWriter::Close() {
  if (closed_) return {};
  if (Error e = start()) return e;
  closed_ = true;
  std::string tail;
  if (pendingLen_ > 0) {
    tail = Base64EncodePadded(pending_, pendingLen_);
    tail += '\n';
  }
  tail += kArmorEnd;
  tail += '\n';
  pendingLen_ = 0;
  return out_.Write(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size());
}

}  // namespace keyfern::age
