// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary bytes as an OpenPGP message through the legacy provider: recognition, the
// metadata read (recipient key IDs matched against the fixture keyring) and decryption
// with an unprotected key, which includes the retry for hidden recipients.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "GPGProvider.h"
#include "GpgFuzzSupport.h"
#include "Security.h"

using namespace keyfern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Alice and Carol: the seeds are encrypted to Alice; a small ring keeps each run fast.
  static GPGProvider withKeys(fuzz::Fixture("protected/secring.gpg"), fuzz::Fixture("protected/pubring.gpg"));
  static GPGProvider plain(fuzz::Fixture("plain/secring.gpg"), fuzz::Fixture("plain/pubring.gpg"));
  const Bytes bytes(data, data + size);
  (void)withKeys.Identify(bytes);

  const std::string path = fuzz::WriteInput("message.gpg", data, size);
  auto meta = withKeys.GetFileMetadata(path);
  if (!meta.ok() || meta->Recipients.size() != meta->RecipientFingerprints.size()) std::abort();

  auto pt = plain.Decrypt("", bytes);
  if (pt.ok()) {
    Bytes p = std::move(*pt);
    Burn(p);
  }
  return 0;
}
