// SPDX-License-Identifier: GPL-3.0-or-later
// KeePass databases (KDBX 3.1 and 4.x), read from the format's published description:
// the outer header, the key (password and/or key file) and its derivation (AES-KDF,
// Argon2d, Argon2id), the payload cipher (AES-256-CBC or ChaCha20), the integrity checks
// (stream start bytes and hashed blocks in 3.1, header HMAC and HMAC blocks in 4.x), gzip,
// the inner header of 4.x and the inner random stream that hides protected values.
#pragma once

#include <cstdint>
#include <string>

#include "Bytes.h"
#include "Error.h"
#include "ImportedEntry.h"

namespace keyfern::import {

// The message of a failed key check, for callers that ask again.
inline constexpr const char* kWrongKeyMessage = "wrong password or key file";

// What opens a database: a password, a key file, or both. Wiped by the destructor.
struct KdbxKey {
  bool hasPassword = false;
  std::string password;
  bool hasKeyFile = false;
  Bytes keyFile;  // the key file's whole content
  ~KdbxKey();
};

enum class KdbxKdf { AesKdf, Argon2d, Argon2id };

struct KdbxHeader {
  std::uint16_t major = 0, minor = 0;
  std::string cipherName;  // "AES-256", "ChaCha20", or the name of one we cannot read
  bool cipherSupported = false;
  bool chacha = false;
  bool compressed = false;
  Bytes masterSeed, encryptionIV;
  KdbxKdf kdf = KdbxKdf::AesKdf;
  Bytes kdfSeed;  // AES-KDF's seed or Argon2's salt
  std::uint64_t aesRounds = 0;
  std::uint64_t argonMemory = 0, argonIterations = 0;  // bytes, passes
  std::uint32_t argonParallelism = 0, argonVersion = 0;
  Bytes argonSecret, argonAssoc;
  // 3.1 only
  Bytes protectedStreamKey, streamStartBytes;
  std::uint32_t innerRandomStream = 0;
  std::size_t headerSize = 0;  // bytes from the start of the file to the end of the header fields
};

// Whether the first bytes are a KeePass 2 database's signature.
bool LooksLikeKdbx(const Bytes& head);
// Parses the outer header; the errors name what is wrong (an unsupported version, a
// KeePass 1 database, a missing field, a KDF we do not know).
Result<KdbxHeader> ParseKdbxHeader(const Bytes& file);
// The 32 bytes a key file contributes: XML key files (1.0 and 2.0), 32 raw bytes,
// 64 hexadecimal digits, or the SHA-256 of any other file.
Result<Bytes> KdbxKeyFileKey(const Bytes& keyFile);
// The KDF's output for the composite key of `key`.
Result<Bytes> KdbxTransformKey(const KdbxHeader& h, const KdbxKey& key);
// Checks and decrypts everything after the header with the transformed key; yields the
// XML document and reads its entries. "wrong password or key file" when the key does not
// fit, "damaged database: ..." when a check fails.
Result<ImportedData> KdbxReadPayload(const Bytes& file, const KdbxHeader& h, const Bytes& transformedKey);
// The stages after decryption alone (hashed blocks or the inner header, gzip, the XML
// document), for fuzzing; the content of a 3.1 database begins with its stream start bytes.
Result<ImportedData> KdbxReadDecrypted(const Bytes& plain, const KdbxHeader& h);
// All of it.
Result<ImportedData> ReadKdbx(const Bytes& file, const KdbxKey& key);

}  // namespace keyfern::import
