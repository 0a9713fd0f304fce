// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/Stanza.h"

namespace keyfern::age {

namespace {
bool isArgument(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7e) return false;
  }
  return true;
}
}  // namespace

Error Stanza::Validate() const {
  if (!isArgument(type)) return Error::New("stanza type is empty or has characters outside 0x21..0x7E");
  for (const auto& a : args)
    if (!isArgument(a)) return Error::New("stanza argument is empty or has characters outside 0x21..0x7E");
  return {};
}

}  // namespace keyfern::age
