// SPDX-License-Identifier: GPL-3.0-or-later
// The armour decoder on arbitrary text; and the encoder's output always decodes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "age/Armor.h"

using namespace keyfern::age;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = Armor::Decode(in);
  if (d.ok()) {
    auto again = Armor::Decode(Armor::Encode(d->data(), d->size()));
    if (!again.ok() || *again != *d) std::abort();
  }
  auto round = Armor::Decode(Armor::Encode(data, size));
  if (!round.ok() || *round != keyfern::Bytes(data, data + size)) std::abort();
  return 0;
}
