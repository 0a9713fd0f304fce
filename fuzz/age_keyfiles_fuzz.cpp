// SPDX-License-Identifier: GPL-3.0-or-later
// Identity files and recipient files of arbitrary text: no crash; every identity parsed
// re-serialises to a string that parses to the same key, and its recipient string does too;
// every recipient parsed prints a string that parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Security.h"
#include "age/IdentityFile.h"
#include "age/RecipientFile.h"

using namespace keyfern::age;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto ids = IdentityFile::Parse(in);
  if (ids.ok()) {
    for (const auto& id : *ids) {
      std::string s = id->String();
      auto again = KeyIdentity::Parse(s);
      if (!again.ok() || (*again)->Type() != id->Type() || (*again)->String() != s) std::abort();
      keyfern::BurnString(s);
      const std::string r = id->Recipient()->String();
      auto rr = KeyRecipient::Parse(r);
      if (!rr.ok() || (*rr)->String() != r || (*rr)->Type() != id->Type()) std::abort();
    }
  }
  auto recips = RecipientFile::Parse(in);
  if (recips.ok()) {
    for (const auto& r : *recips) {
      const std::string s = r->String();
      auto again = KeyRecipient::Parse(s);
      if (!again.ok() || (*again)->String() != s || (*again)->Type() != r->Type()) std::abort();
    }
  }
  return 0;
}
