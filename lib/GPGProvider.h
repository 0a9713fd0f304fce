// SPDX-License-Identifier: GPL-3.0-or-later
// The legacy OpenPGP back end: messages encrypted to keys of a GnuPG binary keyring
// pair ("secring.gpg", "pubring.gpg"), on RNP. Every operation reads the keyring files
// afresh, so changes by other programs are seen at once; the parsed keyrings are kept
// between operations for as long as the files' content stays the same, because parsing
// and checking a keyring costs far more than reading it. Kept secret keys are always
// locked (still encrypted with the user's passphrase): a secret keyring that holds a key
// without a passphrase is never kept. Wipe drops everything kept.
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

  // A run of decryptions with one password (a vault migration). The secret keys are
  // unlocked once, in a keyring context only this session uses, and locked again when
  // the session ends: RNP checks an unlocked RSA key (primality tests of p and q) the
  // first time it decrypts with it, which is most of the cost of one decryption.
  class Session {
   public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // The same results and messages as the provider's Decrypt with the session's password.
    Result<Bytes> Decrypt(const Bytes& encryptedData);
    Result<Bytes> ReadEncryptedBytesFromFile(const std::string& path);

   private:
    friend class GPGProvider;
    struct State;
    explicit Session(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };
  // Never fails: keyring and password failures are answered by each Decrypt.
  std::unique_ptr<Session> OpenSession(const std::string& password);

  // The parsed contexts kept between operations, of the public or the secret keyring.
  std::size_t KeptKeyrings(bool secret) const;

  struct KeyringCache;

 private:
  const std::string secretKeyring_;
  const std::string publicKeyring_;
  // Idle parsed keyrings; shared with leases so that one outliving the provider is safe.
  std::shared_ptr<KeyringCache> cache_;
};

// Checks both keyrings (permissions without following links, then readability) and
// returns the provider. A keyring reached through a symbolic link is refused with
// InsecurePermsError, since a link's own permission bits are all set.
Result<std::shared_ptr<GPGProvider>> NewGPGProvider(const std::string& secringPath, const std::string& pubringPath);

}  // namespace keyfern
