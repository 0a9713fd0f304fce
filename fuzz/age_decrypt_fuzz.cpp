// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-file decryption with fixed identities (the conformance vectors' X25519 and hybrid keys
// and a passphrase with a tiny work-factor limit, so scrypt stays cheap) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "age/Age.h"

using namespace keyfern::age;

namespace {
std::vector<std::shared_ptr<Identity>> identities() {
  std::vector<std::shared_ptr<Identity>> ids;
  for (const char* s : {"AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0",
                        "AGE-SECRET-KEY-PQ-1HZLGZUPT4ETPKDEV8HSGFDCYZ4E522W0A7PU2LHT8EH9W6YLNC3SW78XKG"}) {
    auto id = KeyIdentity::Parse(s);
    if (!id) std::abort();
    ids.push_back(*id);
  }
  auto pass = ScryptIdentity::New("password");
  if (!pass || (*pass)->SetMaxWorkFactor(10)) std::abort();
  ids.push_back(*pass);
  return ids;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto ids = identities();
  Failure failure = Failure::None;
  auto pt = Decrypt(data, size, ids, &failure);
  if (pt.ok() != (failure == Failure::None)) std::abort();
  if (!pt.ok() && !pt.value.empty()) std::abort();  // nothing released on failure
  return 0;
}
