// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary bytes as a public keyring and as a secret keyring: the provider checks,
// recipient listings and the key report never crash, and listings stay consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "GPGProvider.h"
#include "GpgFuzzSupport.h"

using namespace keyfern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string secring = fuzz::PrivateFixture("plain/secring.gpg", "secring.gpg");
  static const std::string pubring = fuzz::PrivateFixture("plain/pubring.gpg", "pubring.gpg");
  const std::string ring = fuzz::WriteInput("ring.gpg", data, size);

  auto asPublic = NewGPGProvider(secring, ring);
  if (!asPublic.ok()) std::abort();
  auto listed = (*asPublic)->GetAvailableRecipients();
  auto fingerprints = (*asPublic)->GetRecipients();
  if (listed.size() != fingerprints.size()) std::abort();
  for (std::size_t i = 0; i < listed.size(); ++i)
    if (listed[i].Fingerprint != fingerprints[i]) std::abort();
  (void)(*asPublic)->GetEncryptionInfo();

  auto asSecret = NewGPGProvider(ring, pubring);
  if (!asSecret.ok()) std::abort();
  (void)(*asSecret)->GetAvailableRecipients();
  (void)(*asSecret)->GetEncryptionInfo();
  return 0;
}
