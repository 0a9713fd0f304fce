// SPDX-License-Identifier: GPL-3.0-or-later
// Constants and the key of the age payload (STREAM over ChaCha20-Poly1305).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Error.h"
#include "age/SecretBytes.h"

namespace keyfern::age {

constexpr std::size_t kPayloadNonceSize = 16;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kEncryptedChunkSize = kChunkSize + 16;

// payload key = HKDF-SHA-256(ikm = file key, salt = nonce, info = "payload").
Result<SecretBytes> PayloadKey(const SecretBytes& fileKey, const std::uint8_t* nonce);

// The 12-byte chunk nonce: 11-byte big-endian counter, then the last-chunk flag.
std::array<std::uint8_t, 12> ChunkNonce(std::uint64_t counter, bool last);

}  // namespace keyfern::age
