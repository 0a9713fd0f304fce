// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/X25519Recipient.h"

#include "age/Base64.h"
#include "age/Bech32.h"
#include "age/Crypto.h"

namespace keyfern::age {

namespace {
constexpr std::string_view kInfo = "age-encryption.org/v1/X25519";
}

Result<std::shared_ptr<X25519Recipient>> X25519Recipient::ParseString(std::string_view s) {
  Result<Bech32Data> d = Bech32Decode(s);
  if (!d) return Error::Wrap("malformed X25519 recipient", d.err);
  if (d->hrp != "age") return Error::New("malformed X25519 recipient: wrong prefix (expected lower-case \"age1\")");
  if (d->data.size() != 32) return Error::New("malformed X25519 recipient: wrong key length");
  std::array<std::uint8_t, 32> pk{};
  std::copy(d->data.bytes().begin(), d->data.bytes().end(), pk.begin());
  return std::make_shared<X25519Recipient>(pk);
}

std::string X25519Recipient::String() const { return Bech32Encode("age", pk_.data(), pk_.size()); }

Result<std::vector<Stanza>> X25519Recipient::Wrap(const SecretBytes& fileKey) const {
  Result<SecretBytes> eph = RandomSecret(32);
  if (!eph) return eph.err;
  Result<std::array<std::uint8_t, 32>> share = X25519Public(eph->data());
  if (!share) return share.err;
  Result<SecretBytes> shared = X25519Shared(eph->data(), pk_.data());
  if (!shared) return Error::Wrap("X25519 recipient", shared.err);
  std::uint8_t salt[64];
  std::copy(share->begin(), share->end(), salt);
  std::copy(pk_.begin(), pk_.end(), salt + 32);
  Result<SecretBytes> key = HkdfSha256(shared->data(), shared->size(), salt, sizeof salt, kInfo);
  if (!key) return key.err;
  const std::uint8_t zeroNonce[12] = {};
  Result<Bytes> body = AeadSeal(key->data(), zeroNonce, fileKey.data(), fileKey.size());
  if (!body) return body.err;
  Stanza st;
  st.type = "X25519";
  st.args.push_back(Base64EncodeRaw(share->data(), share->size()));
  st.body = std::move(*body);
  return std::vector<Stanza>{std::move(st)};
}

}  // namespace keyfern::age
