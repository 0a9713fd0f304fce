// SPDX-License-Identifier: GPL-3.0-or-later
// JSON exports: Bitwarden's document and 1Password's export.data. No exception escapes and
// nothing crashes, whatever the types of the values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "BitwardenJson.h"
#include "OnePux.h"

using namespace keyfern::import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto b = ParseBitwardenJson(text);
  if (!b.ok() && !b->entries.empty()) std::abort();
  auto p = ParseOnePuxData(text);
  if (!p.ok() && !p->entries.empty()) std::abort();
  return 0;
}
