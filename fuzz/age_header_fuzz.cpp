// SPDX-License-Identifier: GPL-3.0-or-later
// The age header parser on arbitrary bytes: never crashes, bounded, and whatever it accepts
// re-serialises to exactly the bytes it consumed. Both reads (streamed, and in place from memory)
// agree with it, and the bytes each read past the header plus those it left in the source are
// exactly the payload.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "age/Header.h"

using namespace keyfern::age;

namespace {
// Hides the MemoryReader, so Header::Read takes its streaming path.
class Stream : public ByteReader {
 public:
  explicit Stream(ByteReader& in) : in_(in) {}
  keyfern::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override { return in_.Read(buf, n); }

 private:
  ByteReader& in_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t consumed = 0;
  auto h = Header::Parse(in, &consumed);
  if (h.ok() && h->Serialize() != in.substr(0, consumed)) std::abort();
  for (bool streamed : {false, true}) {
    MemoryReader mem(in);
    Stream stream(mem);
    ByteReader& reader = streamed ? static_cast<ByteReader&>(stream) : mem;
    keyfern::Bytes leftover;
    auto r = Header::Read(reader, &leftover);
    if (r.ok() != h.ok()) std::abort();
    if (!r.ok()) continue;
    std::size_t rest = 0;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = reader.Read(buf, sizeof buf);
      if (!n.ok()) std::abort();
      if (*n == 0) break;
      rest += *n;
    }
    if (consumed + leftover.size() + rest != size) std::abort();
    if (!std::equal(leftover.begin(), leftover.end(), data + consumed)) std::abort();
  }
  return 0;
}
