// SPDX-License-Identifier: GPL-3.0-or-later
// The primitives of the age format, all through OpenSSL 3 EVP interfaces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Bytes.h"
#include "Error.h"
#include "age/SecretBytes.h"

namespace keyfern::age {

constexpr std::size_t kX25519Size = 32;
constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kAeadKeySize = 32;
constexpr std::size_t kAeadNonceSize = 12;

// Fills the buffer from OpenSSL's private random generator.
Error RandomFill(std::uint8_t* p, std::size_t n);
Result<SecretBytes> RandomSecret(std::size_t n);

// HKDF-SHA-256 (extract with salt, expand with info).
Result<SecretBytes> HkdfSha256(const std::uint8_t* ikm, std::size_t ikmLen, const std::uint8_t* salt,
                               std::size_t saltLen, std::string_view info, std::size_t outLen = 32);
// HMAC-SHA-256 over data.
Result<std::array<std::uint8_t, 32>> HmacSha256(const std::uint8_t* key, std::size_t keyLen,
                                                const std::uint8_t* data, std::size_t dataLen);

// X25519 public key of a 32-byte scalar.
Result<std::array<std::uint8_t, 32>> X25519Public(const std::uint8_t* scalar);
// X25519(scalar, point). Fails when the result is all zero (a low-order point).
Result<SecretBytes> X25519Shared(const std::uint8_t* scalar, const std::uint8_t* point);

// One-shot ChaCha20-Poly1305 with empty associated data; the tag follows the ciphertext.
Result<Bytes> AeadSeal(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* pt, std::size_t n);
// Returns false on a tag failure (or any other failure to open).
bool AeadOpen(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* ct, std::size_t n,
              SecretBytes& out);

// scrypt with r = 8, p = 1 and a 32-byte output.
Result<SecretBytes> Scrypt(const SecretBytes& passphrase, const std::uint8_t* salt, std::size_t saltLen, int logN);

// Constant-time equality of two equally long buffers.
bool ConstantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

// The text of the newest OpenSSL error, for messages.
std::string OpenSslError();

}  // namespace keyfern::age
