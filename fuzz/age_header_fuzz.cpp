// The age header parser on arbitrary bytes: never crashes, bounded, and whatever it accepts
// re-serialises to exactly the bytes it consumed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "age/Header.h"

using namespace keyfern::age;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t consumed = 0;
  auto h = Header::Parse(in, &consumed);
  if (h.ok() && h->Serialize() != in.substr(0, consumed)) std::abort();
  MemoryReader reader(in);
  keyfern::Bytes leftover;
  auto r = Header::Read(reader, &leftover);
  if (r.ok() != h.ok()) std::abort();
  if (r.ok() && consumed + leftover.size() != size) std::abort();
  return 0;
}
