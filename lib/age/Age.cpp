#include "age/Age.h"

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
  Bytes out;
  auto wipe = ScopeExit([&] { Burn(out); });
  MemoryWriter sink(out);
  std::uint8_t buf[64 * 1024];
  auto wipeBuf = ScopeExit([&] { Burn(buf, sizeof buf); });
  for (;;) {
    Result<std::size_t> r = (*dec)->Read(buf, sizeof buf);
    if (!r) {
      if (failure) *failure = Failure::Payload;
      return r.err;
    }
    if (*r == 0) break;
    sink.Write(buf, *r);
  }
  wipe.Dismiss();
  return out;
}

Result<SecretBytes> UnwrapFileKey(const Header& header, const std::shared_ptr<Identity>& identity) {
  return Decryptor::UnwrapHeader(header, {identity});
}

}  // namespace keyfern::age
