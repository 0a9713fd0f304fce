// SPDX-License-Identifier: GPL-3.0-or-later
// The provider for age v1 files (".pq"): hybrid ML-KEM-768 + X25519 or classical X25519
// recipients, own keys from one identity file (optionally passphrase-protected), contacts as
// small text files in the vault's "recipients" folder. Every file it writes carries a
// "keyfern" stanza naming its recipients, so they can be listed without decrypting.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Provider.h"
#include "age/KeyIdentity.h"
#include "age/KeyRecipient.h"
#include "age/Recipient.h"

namespace keyfern {

// The stanza that names a file's recipients ("-> keyfern <recipient>...", body "v1").
// It ignores the file key and reports the label set of the file's real recipients, so the
// library's no-mixing rule sees it as one of them.
class keyfernRecipientHint : public age::Recipient {
 public:
  keyfernRecipientHint(std::vector<std::string> fingerprints, bool isPQ)
      : fingerprints(std::move(fingerprints)), isPQ(isPQ) {}

  Result<std::vector<age::Stanza>> Wrap(const age::SecretBytes& fileKey) const override;
  std::vector<std::string> Labels() const override;

  const std::vector<std::string> fingerprints;
  const bool isPQ;
};

class AgeProvider : public Provider {
 public:
  Error AddRecipient(const std::string& name, const std::string& fingerprint) override;
  Result<Bytes> Decrypt(const std::string& password, const Bytes& encryptedData) override;
  Error DeletePublicKey(const std::string& fingerprintHex) override;
  Result<Bytes> EncryptFor(const Bytes& plainText, const std::vector<std::string>& recipientFingerprints) override;
  std::vector<RecipientInfo> GetAvailableRecipients() override;
  Result<EncryptionReport> GetEncryptionInfo() override;
  Result<FileMetadata> GetFileMetadata(const std::string& path) override;
  std::vector<std::string> GetRecipients() override;
  bool Identify(const Bytes& data) override;
  Error RemoveRecipient(const std::string& fingerprint) override;
  bool TestPassword(const std::string& password) override;
  void Wipe() override;

  // The vault folder whose "recipients" folder holds the contacts. Safe while other threads
  // use the provider.
  void SetVaultRoot(const std::string& root);

 private:
  friend Result<std::shared_ptr<AgeProvider>> NewAgeProvider(const std::string& identityPath,
                                                             const std::string& passphrase);

  // The key material, immutable once built. Readers take the current snapshot and keep it for
  // the whole operation; Wipe replaces it with an empty one.
  struct Keys {
    std::vector<std::shared_ptr<age::KeyIdentity>> identities;
    std::vector<std::shared_ptr<age::KeyRecipient>> recipients;  // one per identity, same order
    std::vector<std::string> recipientStrings;                    // their strings (costly to render)
  };

  // One contact file, parsed.
  struct Contact {
    std::string name;  // file name without ".txt"
    std::string path;
    Time modified;
    std::string trimmed;  // the trimmed content
  };
  struct ContactCache;  // the contacts of one folder, kept until their files change

  explicit AgeProvider(std::string identityPath);
  std::shared_ptr<const Keys> keys() const;
  std::string vaultRoot() const;
  // The contact files of <root>/recipients in name order, read again only where a file, or the
  // folder's list of names, changed since the last call.
  std::shared_ptr<const std::vector<Contact>> contacts(const std::string& root);
  // The recipients this provider offers, in their order: own(i) for each own key of k, then
  // contact(c) for each contact file that names an age recipient.
  template <typename Own, typename Other>
  void forEachRecipient(const Keys& k, Own&& own, Other&& contact);

  const std::string identityPath_;
  mutable std::mutex mu_;  // guards only the two members below, never held during work
  std::shared_ptr<const Keys> keys_;
  std::shared_ptr<const std::string> vaultRoot_;
  std::mutex contactsMu_;  // guards the cache and is held while it is brought up to date
  std::shared_ptr<ContactCache> contactCache_;
};

// Loads the identities of an identity file (plain, or encrypted to a passphrase).
Result<std::shared_ptr<AgeProvider>> NewAgeProvider(const std::string& identityPath, const std::string& passphrase);
// Whether an error of NewAgeProvider (or one wrapping it) says that the passphrase of a
// protected identity file was wrong.
bool IsWrongPassphrase(const Error& err);

// Writes a new hybrid identity file (mode 0600), encrypted to the passphrase unless it is empty.
Error GeneratePQIdentity(const std::string& path, const std::string& passphrase);

}  // namespace keyfern
