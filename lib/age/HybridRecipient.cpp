// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/HybridRecipient.h"

#include "age/Base64.h"
#include "age/Bech32.h"
#include "age/HPKE.h"
#include "age/XWing.h"

namespace keyfern::age {

Result<std::shared_ptr<HybridRecipient>> HybridRecipient::FromPublicKey(Bytes publicKey) {
  if (publicKey.size() != XWing::kPublicKeySize) return Error::New("malformed hybrid recipient: wrong key length");
  if (Error e = XWing::CheckPublicKey(publicKey)) return Error::Wrap("malformed hybrid recipient", e);
  std::shared_ptr<HybridRecipient> r(new HybridRecipient());
  r->pk_ = std::move(publicKey);
  return r;
}

Result<std::shared_ptr<HybridRecipient>> HybridRecipient::ParseString(std::string_view s) {
  Result<Bech32Data> d = Bech32Decode(s);
  if (!d) return Error::Wrap("malformed hybrid recipient", d.err);
  if (d->hrp != "age1pq") return Error::New("malformed hybrid recipient: wrong prefix (expected lower-case \"age1pq1\")");
  return FromPublicKey(Bytes(d->data.bytes().begin(), d->data.bytes().end()));
}

std::string HybridRecipient::String() const { return Bech32Encode("age1pq", pk_.data(), pk_.size()); }

Result<std::vector<Stanza>> HybridRecipient::Wrap(const SecretBytes& fileKey) const {
  Result<HPKE::Sealed> sealed = HPKE::HybridWrap(pk_, fileKey.bytes());
  if (!sealed) return Error::Wrap("hybrid recipient", sealed.err);
  Stanza st;
  st.type = "mlkem768x25519";
  st.args.push_back(Base64EncodeRaw(sealed->enc));
  st.body = std::move(sealed->ciphertext);
  return std::vector<Stanza>{std::move(st)};
}

}  // namespace keyfern::age
