// SPDX-License-Identifier: GPL-3.0-or-later
// The trash sidecar reader on arbitrary bytes: no crash or escaping exception; whatever it
// reads is written back by the sidecar writer into JSON that reads back to the same record.
// The writer also takes arbitrary byte strings (file names need not be UTF-8): its output always
// reads back, exactly when the strings are valid UTF-8 (other bytes become U+FFFD, as the
// sidecar format has always done).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FileOps.h"

using namespace keyfern;

namespace {
bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    i += len;
  }
  return true;
}

void roundTrip(const TrashMetadata& m) {
  auto back = UnmarshalTrashMetadata(MarshalTrashMetadata(m));
  if (!back.ok()) std::abort();
  if (validUtf8(m.OriginalPath) && back->OriginalPath != m.OriginalPath) std::abort();
  if (validUtf8(m.TrashedAt) && back->TrashedAt != m.TrashedAt) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto m = UnmarshalTrashMetadata(in);
  if (m.ok()) roundTrip(*m);
  // The input split in two as the record's fields.
  const std::size_t half = size / 2;
  roundTrip(TrashMetadata{in.substr(0, half), in.substr(half)});
  return 0;
}
