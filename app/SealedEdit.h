// SPDX-License-Identifier: GPL-3.0-or-later
// An unsaved edit kept across a lock: its text and recipient choice, and where it belongs,
// encrypted in memory as an age file to the user's own identity. Only the public key is
// needed to seal it, so the secret key can go with the lock; the next unlock opens it.
// Without a known own recipient it is sealed to a one-time key that lives in locked pages
// until the edit is opened or dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/Bytes.h"
#include "lib/Error.h"
#include "lib/Provider.h"
#include "lib/Security.h"

namespace keyfern::age {
class KeyIdentity;
}

namespace keyfern::app {

// What an edit is, in the clear (only ever briefly, and wiped).
struct EditContent {
  std::string path;      // the file, or the folder of a new secret
  bool isNew = false;
  std::string mode;      // provider of a new secret ("age", "gpg")
  std::string fileName;  // a new secret's file name as typed
  std::vector<std::string> ticked;
  Bytes text;
  ~EditContent() { Burn(text); }
};

class SealedEdit {
 public:
  // Seals content to the given own recipients ("age1..."), or to a one-time key when the
  // list is empty.
  static Result<SealedEdit> Seal(const EditContent& content, const std::vector<std::string>& ownRecipients);

  SealedEdit() = default;
  SealedEdit(SealedEdit&&) = default;
  SealedEdit& operator=(SealedEdit&&) = default;
  ~SealedEdit() { Burn(file_); }

  // Whether the edit was sealed to the user's own identity (opened by the age provider) or
  // to a one-time key (opened by itself).
  bool ToOwnIdentity() const { return !oneTime_; }
  // The age file (ciphertext).
  const Bytes& File() const { return file_; }

  // Opens the edit with the unlocked age provider, or with the one-time key.
  Result<std::unique_ptr<EditContent>> Open(const ProviderPtr& ageProvider) const;

 private:
  Bytes file_;
  std::shared_ptr<age::KeyIdentity> oneTime_;
};

}  // namespace keyfern::app
