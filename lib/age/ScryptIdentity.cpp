// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/ScryptIdentity.h"

#include <cstring>

#include "age/Base64.h"
#include "age/Crypto.h"

namespace keyfern::age {

namespace {

constexpr std::string_view kSaltLabel = "age-encryption.org/v1/scrypt";

// ^[1-9][0-9]*$, bounded; -1 when malformed, a large value when it overflows.
int parseWorkFactor(const std::string& s) {
  if (s.empty() || s[0] < '1' || s[0] > '9') return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    if (v < 1000) v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

Result<std::shared_ptr<ScryptIdentity>> ScryptIdentity::New(std::string_view passphrase) {
  if (passphrase.empty()) return Error::New("passphrase can't be empty");
  std::shared_ptr<ScryptIdentity> id(new ScryptIdentity());
  id->passphrase_ = SecretBytes(passphrase);
  return id;
}

Error ScryptIdentity::SetMaxWorkFactor(int logN) {
  if (logN < 1 || logN > 30) return Error::New("scrypt work factor must be between 1 and 30");
  maxLogN_ = logN;
  return {};
}

Result<std::optional<SecretBytes>> ScryptIdentity::Unwrap(const std::vector<Stanza>& stanzas) const {
  for (const Stanza& s : stanzas)
    if (s.type == "scrypt" && stanzas.size() != 1) return Error::New("an scrypt stanza must be the only one in the header");
  for (const Stanza& s : stanzas) {
    if (s.type != "scrypt") continue;
    if (s.args.size() != 2) return Error::New("invalid scrypt stanza: wrong number of arguments");
    std::optional<Bytes> salt = Base64DecodeRaw(s.args[0]);
    if (!salt || salt->size() != 16) return Error::New("invalid scrypt stanza: malformed salt");
    int logN = parseWorkFactor(s.args[1]);
    if (logN < 0) return Error::New("invalid scrypt stanza: malformed work factor");
    if (logN > maxLogN_)
      return Error::New("scrypt work factor too large: " + std::to_string(logN > 999 ? 999 : logN) +
                        " (maximum " + std::to_string(maxLogN_) + ")");
    if (s.body.size() != kFileKeySize + kTagSize) return Error::New("invalid scrypt stanza: wrong body length");
    std::uint8_t fullSalt[kSaltLabel.size() + 16];
    std::memcpy(fullSalt, kSaltLabel.data(), kSaltLabel.size());
    std::memcpy(fullSalt + kSaltLabel.size(), salt->data(), 16);
    Result<SecretBytes> key = Scrypt(passphrase_, fullSalt, sizeof fullSalt, logN);
    if (!key) return key.err;
    const std::uint8_t zeroNonce[12] = {};
    SecretBytes fileKey;
    if (AeadOpen(key->data(), zeroNonce, s.body.data(), s.body.size(), fileKey)) return std::optional<SecretBytes>(std::move(fileKey));
  }
  return std::optional<SecretBytes>();
}

}  // namespace keyfern::age
