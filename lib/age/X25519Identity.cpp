// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/X25519Identity.h"

#include <algorithm>
#include <cctype>

#include "age/Base64.h"
#include "age/Bech32.h"
#include "age/Crypto.h"

namespace keyfern::age {

namespace {
constexpr std::string_view kInfo = "age-encryption.org/v1/X25519";
}

Result<std::shared_ptr<X25519Identity>> X25519Identity::FromSecret(SecretBytes secret) {
  if (secret.size() != 32) return Error::New("X25519 identity must be 32 bytes");
  Result<std::array<std::uint8_t, 32>> pk = X25519Public(secret.data());
  if (!pk) return pk.err;
  std::shared_ptr<X25519Identity> id(new X25519Identity());
  id->sk_ = std::move(secret);
  id->pk_ = *pk;
  return id;
}

Result<std::shared_ptr<X25519Identity>> X25519Identity::ParseString(std::string_view s) {
  Result<Bech32Data> d = Bech32Decode(s);
  if (!d) return Error::Wrap("malformed X25519 identity", d.err);
  if (d->hrp != "AGE-SECRET-KEY-") return Error::New("malformed X25519 identity: wrong prefix (expected upper-case \"AGE-SECRET-KEY-1\")");
  if (d->data.size() != 32) return Error::New("malformed X25519 identity: wrong key length");
  return FromSecret(std::move(d->data));
}

Result<std::shared_ptr<X25519Identity>> X25519Identity::GenerateNew() {
  Result<SecretBytes> sk = RandomSecret(32);
  if (!sk) return sk.err;
  return FromSecret(std::move(*sk));
}

std::string X25519Identity::String() const {
  std::string s = Bech32Encode("AGE-SECRET-KEY-", sk_.data(), sk_.size());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::shared_ptr<KeyRecipient> X25519Identity::Recipient() const { return std::make_shared<X25519Recipient>(pk_); }

Result<std::optional<SecretBytes>> X25519Identity::Unwrap(const std::vector<Stanza>& stanzas) const {
  for (const Stanza& s : stanzas) {
    if (s.type != "X25519") continue;
    if (s.args.size() != 1) return Error::New("invalid X25519 stanza: wrong number of arguments");
    std::optional<Bytes> share = Base64DecodeRaw(s.args[0]);
    if (!share || share->size() != 32) return Error::New("invalid X25519 stanza: malformed ephemeral share");
    if (s.body.size() != kFileKeySize + kTagSize) return Error::New("invalid X25519 stanza: wrong body length");
    Result<SecretBytes> shared = X25519Shared(sk_.data(), share->data());
    if (!shared) return Error::Wrap("invalid X25519 stanza", shared.err);
    std::uint8_t salt[64];
    std::copy(share->begin(), share->end(), salt);
    std::copy(pk_.begin(), pk_.end(), salt + 32);
    Result<SecretBytes> key = HkdfSha256(shared->data(), shared->size(), salt, sizeof salt, kInfo);
    if (!key) return key.err;
    const std::uint8_t zeroNonce[12] = {};
    SecretBytes fileKey;
    if (AeadOpen(key->data(), zeroNonce, s.body.data(), s.body.size(), fileKey)) return std::optional<SecretBytes>(std::move(fileKey));
  }
  return std::optional<SecretBytes>();
}

}  // namespace keyfern::age
