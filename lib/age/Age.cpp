// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/Age.h"

#include <algorithm>

#include "age/Payload.h"

#include "ScopeGuard.h"
#include "Security.h"

namespace keyfern::age {

Result<Bytes> Encrypt(const std::uint8_t* plaintext, std::size_t n, const std::vector<std::shared_ptr<Recipient>>& recipients,
                      bool armor) {
  Bytes out;
  auto wipe = ScopeExit([&] { Burn(out); });
  MemoryWriter mem(out);
  ArmorWriter armored(mem);
  ByteWriter& sink = armor ? static_cast<ByteWriter&>(armored) : mem;
  Result<std::unique_ptr<Encryptor>> enc = Encryptor::New(sink, recipients);
  if (!enc) return enc.err;
  if (Error e = (*enc)->Write(plaintext, n)) return e;
  if (Error e = (*enc)->Close()) return e;
  if (armor)
    if (Error e = armored.Close()) return e;
  wipe.Dismiss();
  return out;
}

Result<Bytes> Decrypt(const std::uint8_t* file, std::size_t n, const std::vector<std::shared_ptr<Identity>>& identities,
                      Failure* failure) {
  std::string_view text(reinterpret_cast<const char*>(file), n);
  Bytes dearmored;
  auto wipeArmor = ScopeExit([&] { Burn(dearmored); });
  if (Armor::IsArmored(text)) {
    Result<Bytes> d = Armor::Decode(text);
    if (!d) {
      if (failure) *failure = Failure::Armor;
      return d.err;
    }
    dearmored = std::move(*d);
    file = dearmored.data();
    n = dearmored.size();
  }
  MemoryReader in(file, n);
  Result<std::unique_ptr<Decryptor>> dec = Decryptor::New(in, identities, failure);
  if (!dec) return dec.err;
  // The whole file is here, so the plaintext's length is known: it is decrypted straight into a
  // buffer of that size (and one byte, so the read that finds the end has room). A buffer that
  // must grow (never for a well-formed file) is copied and the old one wiped.
  Bytes out((*dec)->PlaintextSize().value_or(kChunkSize) + 1);
  auto wipe = ScopeExit([&] { Burn(out); });
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      Bytes bigger(out.size() * 2 + kChunkSize);
      std::copy(out.begin(), out.end(), bigger.begin());
      Burn(out);
      out.swap(bigger);
    }
    Result<std::size_t> r = (*dec)->Read(out.data() + got, out.size() - got);
    if (!r) {
      if (failure) *failure = Failure::Payload;
      return r.err;
    }
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  wipe.Dismiss();
  return out;
}

Result<SecretBytes> UnwrapFileKey(const Header& header, const std::shared_ptr<Identity>& identity) {
  return Decryptor::UnwrapHeader(header, {identity});
}

}  // namespace keyfern::age
