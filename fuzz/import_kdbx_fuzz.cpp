// SPDX-License-Identifier: GPL-3.0-or-later
// KeePass databases: the outer header (KDBX 3.1 and 4.x, the KDF's variant dictionary), the
// checks and decryption with a fixed key, and, since those checks stop nearly every input,
// the stages after decryption on the input itself (hashed blocks or the inner header, gzip,
// the XML document with protected values). A key file parse as well. Never a crash, and an
// error never comes with entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Kdbx.h"

using namespace keyfern;
using namespace keyfern::import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, data + size);
  const Bytes key(32, 0x5A);
  auto h = ParseKdbxHeader(in);
  if (h.ok()) {
    if (h->headerSize > in.size()) std::abort();
    auto d = KdbxReadPayload(in, *h, key);
    if (!d.ok() && !d->entries.empty()) std::abort();
  }
  // The same bytes as decrypted content of a 3.1 and of a 4.x database, plain and gzip'd.
  for (int v : {3, 4}) {
    for (bool gz : {false, true}) {
      KdbxHeader fake;
      fake.major = static_cast<std::uint16_t>(v);
      fake.minor = 1;
      fake.compressed = gz;
      fake.streamStartBytes = Bytes(in.begin(), in.begin() + static_cast<long>(std::min<std::size_t>(32, in.size())));
      fake.protectedStreamKey = Bytes(32, 1);
      fake.innerRandomStream = 2;
      auto d = KdbxReadDecrypted(in, fake);
      if (!d.ok() && !d->entries.empty()) std::abort();
    }
  }
  auto k = KdbxKeyFileKey(in);
  if (k.ok() && k->size() != 32) std::abort();
  return 0;
}
