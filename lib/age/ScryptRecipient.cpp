// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/ScryptRecipient.h"

#include <cstring>

#include "age/Base64.h"
#include "age/Crypto.h"

namespace keyfern::age {

namespace {
constexpr std::string_view kSaltLabel = "age-encryption.org/v1/scrypt";
}

Result<std::shared_ptr<ScryptRecipient>> ScryptRecipient::New(std::string_view passphrase) {
  if (passphrase.empty()) return Error::New("passphrase can't be empty");
  std::shared_ptr<ScryptRecipient> r(new ScryptRecipient());
  r->passphrase_ = SecretBytes(passphrase);
  return r;
}

Error ScryptRecipient::SetWorkFactor(int logN) {
  if (logN < 1 || logN > 30) return Error::New("scrypt work factor must be between 1 and 30");
  logN_ = logN;
  return {};
}

Result<std::vector<Stanza>> ScryptRecipient::Wrap(const SecretBytes& fileKey) const {
  std::uint8_t salt[16];
  if (Error e = RandomFill(salt, sizeof salt)) return e;
  std::uint8_t fullSalt[kSaltLabel.size() + sizeof salt];
  std::memcpy(fullSalt, kSaltLabel.data(), kSaltLabel.size());
  std::memcpy(fullSalt + kSaltLabel.size(), salt, sizeof salt);
  Result<SecretBytes> key = Scrypt(passphrase_, fullSalt, sizeof fullSalt, logN_);
  if (!key) return key.err;
  const std::uint8_t zeroNonce[12] = {};
  Result<Bytes> body = AeadSeal(key->data(), zeroNonce, fileKey.data(), fileKey.size());
  if (!body) return body.err;
  Stanza st;
  st.type = "scrypt";
  st.args = {Base64EncodeRaw(salt, sizeof salt), std::to_string(logN_)};
  st.body = std::move(*body);
  return std::vector<Stanza>{std::move(st)};
}

std::vector<std::string> ScryptRecipient::Labels() const {
  std::uint8_t r[16] = {};
  RandomFill(r, sizeof r);
  static const char kHex[] = "0123456789abcdef";
  std::string label;
  for (std::uint8_t b : r) {
    label.push_back(kHex[b >> 4]);
    label.push_back(kHex[b & 15]);
  }
  return {label};
}

}  // namespace keyfern::age
