// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/Encryptor.h"

#include <algorithm>

#include "age/Crypto.h"
#include "age/Header.h"
#include "age/ScryptRecipient.h"

namespace keyfern::age {

namespace {

Error checkLabels(const std::vector<std::shared_ptr<Recipient>>& recipients) {
  for (const auto& r : recipients)
    if (dynamic_cast<const ScryptRecipient*>(r.get()) && recipients.size() != 1)
      return Error::New("incompatible recipients: a passphrase must be the only recipient of a file");
  std::vector<std::string> first = recipients[0]->Labels();
  std::sort(first.begin(), first.end());
  for (std::size_t i = 1; i < recipients.size(); ++i) {
    std::vector<std::string> l = recipients[i]->Labels();
    std::sort(l.begin(), l.end());
    if (l == first) continue;
    bool pq1 = std::find(first.begin(), first.end(), "postquantum") != first.end();
    bool pq2 = std::find(l.begin(), l.end(), "postquantum") != l.end();
    if (pq1 != pq2)
      return Error::New("incompatible recipients: can't mix post-quantum and classic recipients, or the file "
                        "would be vulnerable to quantum computers");
    return Error::New("incompatible recipients");
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Encryptor>> Encryptor::New(ByteWriter& out, const std::vector<std::shared_ptr<Recipient>>& recipients) {
  if (recipients.empty()) return Error::New("no recipients specified");
  for (const auto& r : recipients)
    if (!r) return Error::New("null recipient");
  if (Error e = checkLabels(recipients)) return e;
  Result<SecretBytes> fileKey = RandomSecret(kFileKeySize);
  if (!fileKey) return fileKey.err;
  Header h;
  for (const auto& r : recipients) {
    Result<std::vector<Stanza>> stanzas = r->Wrap(*fileKey);
    if (!stanzas) return Error::Wrap("wrap file key", stanzas.err);
    for (Stanza& s : *stanzas) {
      if (Error e = s.Validate()) return Error::Wrap("wrap file key", e);
      h.stanzas.push_back(std::move(s));
    }
  }
  if (h.stanzas.empty()) return Error::New("recipients produced no stanzas");
  if (Error e = h.Seal(*fileKey)) return e;
  std::string text = h.Serialize();
  if (text.size() > kMaxHeaderSize) return Error::New("header too large");
  if (Error e = out.Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) return e;
  Result<std::unique_ptr<PayloadWriter>> pw = PayloadWriter::New(out, *fileKey);
  if (!pw) return pw.err;
  std::unique_ptr<Encryptor> enc(new Encryptor());
  enc->payload_ = std::move(*pw);
  return enc;
}

Error Encryptor::Write(const std::uint8_t* p, std::size_t n) { return payload_->Write(p, n); }

Error Encryptor::Close() { return payload_->Close(); }

}  // namespace keyfern::age
