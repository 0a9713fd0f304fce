// SPDX-License-Identifier: GPL-3.0-or-later
// keyfern::age — the age v1 file format (age-encryption.org/v1) on OpenSSL 3.
//
// Types (each in its own header, all included here):
//   Recipient, Identity       the two sides of a stanza type; Recipient is also the extension point
//                             for stanza types of our own (Wrap returns stanzas, Labels a label set)
//   KeyRecipient, KeyIdentity native public-key types with string forms; Parse dispatches on the
//                             prefix ("age1pq1"/"age1", "AGE-SECRET-KEY-PQ-1"/"AGE-SECRET-KEY-1"),
//                             KeyIdentity::Recipient derives the recipient, Generate makes new keys
//   X25519Recipient, X25519Identity          "X25519" stanzas
//   HybridRecipient, HybridIdentity          "mlkem768x25519" stanzas (X-Wing + HPKE, label "postquantum")
//   ScryptRecipient, ScryptIdentity          "scrypt" stanzas (work factor / maximum settable)
//   IdentityFile, RecipientFile              the age tools' key files ("#" comments, blank lines)
//   Header, Stanza            strict header parsing and serialising, the header MAC, reading only
//                             the header bytes of a file (Header::ReadFile)
//   Encryptor, Decryptor      streaming encryption / decryption (ByteWriter / ByteReader)
//   PayloadWriter, PayloadReader             the STREAM payload alone
//   Armor, ArmorWriter        "AGE ENCRYPTED FILE" armour
//   Bech32*, Base64*          the string encodings
//
// Rules the library enforces:
//   - all recipients of one file carry the same label set (a hybrid recipient "postquantum",
//     X25519 none, a passphrase a random one so it is always alone); Encryptor refuses others;
//   - decryption hands out only authenticated plaintext and fails on truncation, extension,
//     reordering or tampering of the payload;
//   - key material lives in SecretBytes and is wiped when its object dies.
//
// Typical use:
//   auto r = KeyRecipient::Parse("age1...");                  // or X25519Identity::GenerateNew()
//   auto ct = Encrypt(plain.data(), plain.size(), {*r});      // Result<Bytes>
//   auto ids = IdentityFile::Parse(text);                     // Result<vector<shared_ptr<KeyIdentity>>>
//   auto pt = Decrypt(ct->data(), ct->size(), AsIdentities(*ids));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "age/Armor.h"
#include "age/ArmorWriter.h"
#include "age/Base64.h"
#include "age/Bech32.h"
#include "age/ByteReader.h"
#include "age/ByteWriter.h"
#include "age/Decryptor.h"
#include "age/Encryptor.h"
#include "age/Header.h"
#include "age/HybridIdentity.h"
#include "age/HybridRecipient.h"
#include "age/Identity.h"
#include "age/IdentityFile.h"
#include "age/KeyIdentity.h"
#include "age/KeyRecipient.h"
#include "age/Recipient.h"
#include "age/RecipientFile.h"
#include "age/ScryptIdentity.h"
#include "age/ScryptRecipient.h"
#include "age/SecretBytes.h"
#include "age/Stanza.h"
#include "age/X25519Identity.h"
#include "age/X25519Recipient.h"

namespace keyfern::age {

// Encrypts a whole plaintext into memory (binary, or armoured when armor is set).
// The result holds ciphertext; wipe it with Burn when done.
Result<Bytes> Encrypt(const std::uint8_t* plaintext, std::size_t n, const std::vector<std::shared_ptr<Recipient>>& recipients,
                      bool armor = false);

// Decrypts a whole file (binary or armoured) all-or-nothing: on any failure nothing is returned
// and every partial plaintext is wiped. failure receives the class of a failure.
// The result holds plaintext; wipe it with Burn when done.
Result<Bytes> Decrypt(const std::uint8_t* file, std::size_t n, const std::vector<std::shared_ptr<Identity>>& identities,
                      Failure* failure = nullptr);

// Unwraps the file key of a header (from Header::ReadFile) with one identity and checks the
// header MAC; fails unless the identity matches one of the stanzas.
Result<SecretBytes> UnwrapFileKey(const Header& header, const std::shared_ptr<Identity>& identity);

// Widens a list of a derived type to the base-type lists the functions above take.
template <typename T>
std::vector<std::shared_ptr<Identity>> AsIdentities(const std::vector<std::shared_ptr<T>>& v) {
  return {v.begin(), v.end()};
}
template <typename T>
std::vector<std::shared_ptr<Recipient>> AsRecipients(const std::vector<std::shared_ptr<T>>& v) {
  return {v.begin(), v.end()};
}

}  // namespace keyfern::age
