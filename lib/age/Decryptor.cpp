// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/Decryptor.h"

namespace keyfern::age {

namespace {
void setFailure(Failure* f, Failure v) {
  if (f) *f = v;
}
}  // namespace

Result<SecretBytes> Decryptor::UnwrapHeader(const Header& header, const std::vector<std::shared_ptr<Identity>>& identities,
                                            Failure* failure) {
  setFailure(failure, Failure::None);
  if (identities.empty()) {
    setFailure(failure, Failure::NoMatch);
    return Error::New("no identities specified");
  }
  std::optional<SecretBytes> key;
  for (const auto& id : identities) {
    if (!id) continue;
    Result<std::optional<SecretBytes>> r = id->Unwrap(header.stanzas);
    if (!r) {
      setFailure(failure, Failure::Header);
      return r.err;
    }
    if (r->has_value()) {
      key = std::move(*r);
      break;
    }
  }
  if (!key) {
    setFailure(failure, Failure::NoMatch);
    return Error::New("no identity matched any of the recipients");
  }
  if (Error e = header.VerifyMac(*key)) {
    setFailure(failure, Failure::Mac);
    return e;
  }
  return std::move(*key);
}

Result<std::unique_ptr<Decryptor>> Decryptor::New(ByteReader& in, const std::vector<std::shared_ptr<Identity>>& identities,
                                                  Failure* failure) {
  setFailure(failure, Failure::None);
  std::unique_ptr<Decryptor> d(new Decryptor());
  Bytes leftover;
  Result<Header> h = Header::Read(in, &leftover);
  if (!h) {
    setFailure(failure, Failure::Header);
    return h.err;
  }
  d->header_ = std::move(*h);
  Result<SecretBytes> fileKey = UnwrapHeader(d->header_, identities, failure);
  if (!fileKey) return fileKey.err;
  Result<std::unique_ptr<PayloadReader>> p = PayloadReader::New(in, *fileKey, std::move(leftover));
  if (!p) {
    setFailure(failure, Failure::Header);
    return p.err;
  }
  d->payload_ = std::move(*p);
  return d;
}

Result<std::size_t> Decryptor::Read(std::uint8_t* buf, std::size_t n) { return payload_->Read(buf, n); }

}  // namespace keyfern::age
