// The legacy OpenPGP back end: messages encrypted to keys of a GnuPG binary keyring
// pair ("secring.gpg", "pubring.gpg"), on RNP. The provider keeps only the two paths
// and reads the keyrings afresh for every operation, so no key material stays in
// memory between operations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Provider.h"

namespace keyfern {

class GPGProvider : public Provider {
 public:
  GPGProvider(std::string secretKeyring, std::string publicKeyring);

  Error AddRecipient(const std::string& name, const std::string& fingerprint) override;
  Result<Bytes> Decrypt(const std::string& password, const Bytes& encryptedData) override;
  Error DeletePublicKey(const std::string& fingerprintHex) override;
  Result<Bytes> EncryptFor(const Bytes& plainText, const std::vector<std::string>& recipientFingerprints) override;
  std::vector<RecipientInfo> GetAvailableRecipients() override;
  Result<EncryptionReport> GetEncryptionInfo() override;
  Result<FileMetadata> GetFileMetadata(const std::string& path) override;
  std::vector<std::string> GetRecipients() override;
  bool Identify(const Bytes& data) override;
  Result<Bytes> ReadEncryptedBytesFromFile(const std::string& path, const std::string& password) override;
  Error RemoveRecipient(const std::string& fingerprint) override;
  bool TestPassword(const std::string& password) override;
  void Wipe() override;

  const std::string& secretKeyring() const { return secretKeyring_; }
  const std::string& publicKeyring() const { return publicKeyring_; }

 private:
  const std::string secretKeyring_;
  const std::string publicKeyring_;
};

// Checks both keyrings (permissions without following links, then readability) and
// returns the provider. A keyring reached through a symbolic link is refused with
// InsecurePermsError, since a link's own permission bits are all set.
Result<std::shared_ptr<GPGProvider>> NewGPGProvider(const std::string& secringPath, const std::string& pubringPath);

}  // namespace keyfern
