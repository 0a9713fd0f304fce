// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/HybridIdentity.h"

#include <algorithm>
#include <cctype>

#include "age/Base64.h"
#include "age/Bech32.h"
#include "age/HPKE.h"
#include "age/XWing.h"

namespace keyfern::age {

Result<std::shared_ptr<HybridIdentity>> HybridIdentity::FromSeed(SecretBytes seed) {
  if (seed.size() != XWing::kSeedSize) return Error::New("hybrid identity must be 32 bytes");
  Result<XWing::PrivateKey> key = XWing::PrivateKey::FromSeed(seed.bytes());
  if (!key) return Error::Wrap("hybrid identity", key.err);
  Result<std::shared_ptr<HybridRecipient>> r = HybridRecipient::FromPublicKey(key->PublicKey());
  if (!r) return r.err;
  std::shared_ptr<HybridIdentity> id(new HybridIdentity());
  id->seed_ = std::move(seed);
  id->key_ = std::move(*key);
  id->recipient_ = std::move(*r);
  return id;
}

Result<std::shared_ptr<HybridIdentity>> HybridIdentity::ParseString(std::string_view s) {
  Result<Bech32Data> d = Bech32Decode(s);
  if (!d) return Error::Wrap("malformed hybrid identity", d.err);
  if (d->hrp != "AGE-SECRET-KEY-PQ-")
    return Error::New("malformed hybrid identity: wrong prefix (expected upper-case \"AGE-SECRET-KEY-PQ-1\")");
  if (d->data.size() != XWing::kSeedSize) return Error::New("malformed hybrid identity: wrong key length");
  return FromSeed(std::move(d->data));
}

Result<std::shared_ptr<HybridIdentity>> HybridIdentity::GenerateNew() {
  Result<Bytes> seed = XWing::GenerateSeed();
  if (!seed) return seed.err;
  SecretBytes s(std::move(*seed));
  return FromSeed(std::move(s));
}

std::string HybridIdentity::String() const {
  std::string s = Bech32Encode("AGE-SECRET-KEY-PQ-", seed_.data(), seed_.size());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

Result<std::optional<SecretBytes>> HybridIdentity::Unwrap(const std::vector<Stanza>& stanzas) const {
  for (const Stanza& s : stanzas) {
    if (s.type != "mlkem768x25519") continue;
    if (s.args.size() != 1) return Error::New("invalid mlkem768x25519 stanza: wrong number of arguments");
    std::optional<Bytes> enc = Base64DecodeRaw(s.args[0]);
    if (!enc || enc->size() != HPKE::kEncSize) return Error::New("invalid mlkem768x25519 stanza: malformed encapsulated key");
    if (s.body.size() != HPKE::kWrappedKeySize) return Error::New("invalid mlkem768x25519 stanza: wrong body length");
    Result<HPKE::Opened> opened = HPKE::HybridUnwrap(key_, *enc, s.body);
    if (!opened) return Error::Wrap("invalid mlkem768x25519 stanza", opened.err);
    if (opened->authentic) return std::optional<SecretBytes>(SecretBytes(opened->plaintext.data(), opened->plaintext.size()));
  }
  return std::optional<SecretBytes>();
}

}  // namespace keyfern::age
