// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/Payload.h"

#include "age/Crypto.h"

namespace keyfern::age {

Result<SecretBytes> PayloadKey(const SecretBytes& fileKey, const std::uint8_t* nonce) {
  return HkdfSha256(fileKey.data(), fileKey.size(), nonce, kPayloadNonceSize, "payload");
}

std::array<std::uint8_t, 12> ChunkNonce(std::uint64_t counter, bool last) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 10; i >= 3; --i) {
    n[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  n[11] = last ? 1 : 0;
  return n;
}

}  // namespace keyfern::age
