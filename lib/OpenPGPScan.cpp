// SPDX-License-Identifier: GPL-3.0-or-later
#include "OpenPGPScan.h"

#include <optional>

namespace keyfern {

namespace {

constexpr int kTagPKESK = 1;
constexpr int kTagSymEncrypted = 9;
constexpr int kTagSymEncryptedIntegrity = 18;
constexpr int kTagAEADEncrypted = 20;

class Stream {
 public:
  explicit Stream(const ByteReader& read) : read_(read) {}

  bool ReadExact(std::uint8_t* buf, std::size_t n) {
    while (n > 0) {
      std::size_t got = read_(buf, n);
      if (got == 0 || got > n) return false;
      buf += got;
      n -= got;
      pos_ += got;
    }
    return true;
  }
  std::uint64_t Position() const { return pos_; }
  std::optional<std::uint8_t> Byte() {
    std::uint8_t b;
    if (!ReadExact(&b, 1)) return std::nullopt;
    return b;
  }
  bool Skip(std::uint64_t n) {
    std::uint8_t scratch[4096];
    while (n > 0) {
      std::size_t chunk = n < sizeof scratch ? static_cast<std::size_t>(n) : sizeof scratch;
      if (!ReadExact(scratch, chunk)) return false;
      n -= chunk;
    }
    return true;
  }

 private:
  const ByteReader& read_;
  std::uint64_t pos_ = 0;
};

// One body length of a new-format packet. partial is set for a partial body length.
std::optional<std::uint64_t> newFormatLength(Stream& in, bool& partial) {
  partial = false;
  auto o1 = in.Byte();
  if (!o1) return std::nullopt;
  if (*o1 < 192) return *o1;
  if (*o1 < 224) {
    auto o2 = in.Byte();
    if (!o2) return std::nullopt;
    return ((static_cast<std::uint64_t>(*o1) - 192) << 8) + *o2 + 192;
  }
  if (*o1 == 255) {
    std::uint8_t b[4];
    if (!in.ReadExact(b, 4)) return std::nullopt;
    return (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
  }
  partial = true;
  return std::uint64_t{1} << (*o1 & 0x1F);
}

}  // namespace

std::vector<SessionKeyPacket> ScanSessionKeyPackets(const ByteReader& read) {
  std::vector<SessionKeyPacket> ids;
  Stream in(read);
  for (;;) {
    auto first = in.Byte();
    if (!first || !(*first & 0x80)) return ids;
    int tag;
    std::uint64_t length = 0;
    bool partial = false;
    if (*first & 0x40) {
      tag = *first & 0x3F;
      auto len = newFormatLength(in, partial);
      if (!len) return ids;
      length = *len;
    } else {
      tag = (*first >> 2) & 0x0F;
      int lengthType = *first & 0x03;
      if (lengthType == 3) return ids;  // indeterminate: runs to the end, nothing after it
      std::size_t n = std::size_t{1} << lengthType;
      std::uint8_t b[4];
      if (!in.ReadExact(b, n)) return ids;
      for (std::size_t i = 0; i < n; ++i) length = (length << 8) | b[i];
    }
    if (tag == 0) return ids;
    if (tag == kTagSymEncrypted || tag == kTagSymEncryptedIntegrity || tag == kTagAEADEncrypted) return ids;

    if (tag == kTagPKESK && !partial) {
      if (length < 10) return ids;
      std::uint8_t head[9];
      std::uint64_t start = in.Position();
      if (!in.ReadExact(head, sizeof head)) return ids;
      // Counted only once the whole packet is there.
      if (!in.Skip(length - sizeof head)) return ids;
      if (head[0] == 3) {
        std::uint64_t id = 0;
        for (int i = 1; i < 9; ++i) id = (id << 8) | head[i];
        ids.push_back({id, start + 1});
      }
      continue;
    }
    // Pass over the body, chunk by chunk for partial lengths.
    for (;;) {
      if (!in.Skip(length)) return ids;
      if (!partial) break;
      auto len = newFormatLength(in, partial);
      if (!len) return ids;
      length = *len;
    }
  }
}

}  // namespace keyfern
