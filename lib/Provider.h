// SPDX-License-Identifier: GPL-3.0-or-later
// The interface both encryption back ends implement. Providers are shared
// (std::shared_ptr): the shell's slots and every task hold the same object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Bytes.h"
#include "Error.h"
#include "Records.h"

namespace keyfern {

class Provider {
 public:
  virtual ~Provider() = default;

  virtual Error AddRecipient(const std::string& name, const std::string& fingerprint) = 0;
  virtual Result<Bytes> Decrypt(const std::string& password, const Bytes& encryptedData) = 0;
  virtual Error DeletePublicKey(const std::string& fingerprintHex) = 0;
  // EncryptFor with an empty list.
  virtual Result<Bytes> Encrypt(const Bytes& plainText);
  // An empty list means the provider's own recipients. The result is the binary file content.
  virtual Result<Bytes> EncryptFor(const Bytes& plainText, const std::vector<std::string>& recipientFingerprints) = 0;
  // Own keys first, then contacts. Never fails.
  virtual std::vector<RecipientInfo> GetAvailableRecipients() = 0;
  virtual Result<EncryptionReport> GetEncryptionInfo() = 0;
  // Reads only the header or key packets; never decrypts the payload.
  virtual Result<FileMetadata> GetFileMetadata(const std::string& path) = 0;
  virtual std::vector<std::string> GetRecipients() = 0;
  // Whether the first bytes of a file are in this provider's format.
  virtual bool Identify(const Bytes& data) = 0;
  // Reads the whole file, decrypts it, zeroes the ciphertext buffer.
  virtual Result<Bytes> ReadEncryptedBytesFromFile(const std::string& path, const std::string& password);
  // As above, as text; the intermediate plaintext bytes are zeroed.
  virtual Result<std::string> ReadEncryptedTextFromFile(const std::string& path, const std::string& password);
  virtual Error RemoveRecipient(const std::string& fingerprint) = 0;
  virtual bool TestPassword(const std::string& password) = 0;
  virtual void Wipe() = 0;
  // WriteEncryptedBytesToFilePath with an empty list.
  virtual Error WriteEncryptedBytesToFile(const std::string& path, const Bytes& plainText);
  // EncryptFor, WriteAtomic, then zero the ciphertext. Nothing is written when encryption fails.
  virtual Error WriteEncryptedBytesToFilePath(const std::string& path, const Bytes& plainText,
                                              const std::vector<std::string>& recipients);
  virtual Error WriteEncryptedTextToFile(const std::string& path, const std::string& plainText);
  virtual Error WriteEncryptedTextToFilePath(const std::string& path, const std::string& plainText,
                                             const std::vector<std::string>& recipients);
};

using ProviderPtr = std::shared_ptr<Provider>;

// Reads a whole file into memory; the platform's error on failure.
Result<Bytes> ReadFileBytes(const std::string& path);

}  // namespace keyfern
