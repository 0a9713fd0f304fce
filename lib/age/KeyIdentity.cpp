// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/KeyIdentity.h"

#include "age/HybridIdentity.h"
#include "age/X25519Identity.h"

namespace keyfern::age {

Result<std::shared_ptr<KeyIdentity>> KeyIdentity::Parse(std::string_view s) {
  if (s.substr(0, 19) == "AGE-SECRET-KEY-PQ-1") {
    auto id = HybridIdentity::ParseString(s);
    if (!id) return id.err;
    return std::shared_ptr<KeyIdentity>(*id);
  }
  if (s.substr(0, 16) == "AGE-SECRET-KEY-1") {
    auto id = X25519Identity::ParseString(s);
    if (!id) return id.err;
    return std::shared_ptr<KeyIdentity>(*id);
  }
  return Error::New("unknown identity type (expected \"AGE-SECRET-KEY-1...\" or \"AGE-SECRET-KEY-PQ-1...\")");
}

Result<std::shared_ptr<KeyIdentity>> KeyIdentity::Generate(KeyType type) {
  if (type == KeyType::Hybrid) {
    auto id = HybridIdentity::GenerateNew();
    if (!id) return id.err;
    return std::shared_ptr<KeyIdentity>(*id);
  }
  auto id = X25519Identity::GenerateNew();
  if (!id) return id.err;
  return std::shared_ptr<KeyIdentity>(*id);
}

}  // namespace keyfern::age
