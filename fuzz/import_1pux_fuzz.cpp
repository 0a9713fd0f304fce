// SPDX-License-Identifier: GPL-3.0-or-later
// 1Password's 1PUX archives: the zip reader (libzip, from memory) and the export inside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "OnePux.h"

using namespace keyfern;
using namespace keyfern::import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = ReadOnePux(Bytes(data, data + size));
  if (!d.ok() && !d->entries.empty()) std::abort();
  return 0;
}
