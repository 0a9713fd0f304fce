// SPDX-License-Identifier: GPL-3.0-or-later
#include "Kdbx.h"

#include <argon2.h>
#include <expat.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "ImportText.h"
#include "KeePassXml.h"
#include "Salsa20.h"
#include "ScopeGuard.h"
#include "Security.h"

namespace keyfern::import {

namespace {

constexpr std::uint8_t kSig1[4] = {0x03, 0xD9, 0xA2, 0x9A};
constexpr std::uint8_t kSig2Kdbx[4] = {0x67, 0xFB, 0x4B, 0xB5};
constexpr std::uint8_t kSig2Kdb[4] = {0x65, 0xFB, 0x4B, 0xB5};
constexpr std::uint8_t kSig2Pre[4] = {0x66, 0xFB, 0x4B, 0xB5};

// The largest plaintext a database may expand to; a decompression bomb stops here.
constexpr std::size_t kMaxPayload = std::size_t(1) << 30;

struct Uuid {
  const char* hex;
  const char* name;
};
constexpr Uuid kCiphers[] = {
    {"31c1f2e6bf714350be5805216afc5aff", "AES-256"},  {"d6038a2b8b6f4cb5a524339a31dbb59a", "ChaCha20"},
    {"ad68f29f576f4bb9a36ad47af965346c", "Twofish"},  {"61ab05a1946441c38d743a563df8dd35", "AES-128"},
    {"098563ffddf74f9886198079f6db897a", "Serpent"},  {"716e1c8aee174bdc93aea977b882833a", "Salsa20"},
};
constexpr const char* kKdfAes3 = "c9d9f39a628a4460bf740d08c18a4fea";
constexpr const char* kKdfAes4 = "7c02bb8279a74ac0927d114a00648238";
constexpr const char* kKdfArgon2d = "ef636ddf8c29444b91f7a9a403e30a0c";
constexpr const char* kKdfArgon2id = "9e298b1956db4773b23dfc3ec6f0a1e6";

std::string hex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

Error damaged(const std::string& what) { return Error::New("damaged database: " + what); }

Bytes sha256(const std::uint8_t* p, std::size_t n) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(p, n, out.data(), &len, EVP_sha256(), nullptr);
  return out;
}
Bytes sha512(const std::uint8_t* p, std::size_t n) {
  Bytes out(64);
  unsigned int len = 0;
  EVP_Digest(p, n, out.data(), &len, EVP_sha512(), nullptr);
  return out;
}
// A digest over several buffers in a row, without joining them in a copy.
Bytes digestOf(const EVP_MD* md, std::initializer_list<const Bytes*> parts) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned int len = 0;
  EVP_DigestInit_ex(c, md, nullptr);
  for (const Bytes* b : parts) EVP_DigestUpdate(c, b->data(), b->size());
  EVP_DigestFinal_ex(c, out.data(), &len);
  EVP_MD_CTX_free(c);
  return out;
}

struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

// VariantDictionary of KDBX 4: a version, then typed name/value items up to a 0 type.
struct Variant {
  std::uint8_t type = 0;
  Bytes value;
};
Result<std::vector<std::pair<std::string, Variant>>> parseVariantDictionary(const Bytes& d) {
  std::vector<std::pair<std::string, Variant>> out;
  if (d.size() < 2) return damaged("KDF parameters too short");
  if ((le16(d.data()) >> 8) > 1) return Error::New("unsupported KDF parameter format");
  std::size_t p = 2;
  for (;;) {
    if (p >= d.size()) return damaged("KDF parameters end too early");
    const std::uint8_t type = d[p++];
    if (type == 0) break;
    if (d.size() - p < 4) return damaged("KDF parameters end too early");
    const std::uint32_t nameLen = le32(&d[p]);
    p += 4;
    if (nameLen > d.size() - p) return damaged("KDF parameters end too early");
    std::string name(d.begin() + long(p), d.begin() + long(p + nameLen));
    p += nameLen;
    if (d.size() - p < 4) return damaged("KDF parameters end too early");
    const std::uint32_t valLen = le32(&d[p]);
    p += 4;
    if (valLen > d.size() - p) return damaged("KDF parameters end too early");
    Variant v{type, Bytes(d.begin() + long(p), d.begin() + long(p + valLen))};
    p += valLen;
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

// Reads one number item of a variant dictionary whatever its integer width.
bool variantNumber(const Variant& v, std::uint64_t* out) {
  if ((v.type == 0x04 || v.type == 0x0C) && v.value.size() == 4) *out = le32(v.value.data());
  else if ((v.type == 0x05 || v.type == 0x0D) && v.value.size() == 8) *out = le64(v.value.data());
  else return false;
  return true;
}

Error applyKdfParameters(const Bytes& d, KdbxHeader& h) {
  auto items = parseVariantDictionary(d);
  if (!items) return items.err;
  std::string uuid;
  for (auto& [name, v] : *items)
    if (name == "$UUID") uuid = hex(v.value);
  if (uuid == kKdfAes3 || uuid == kKdfAes4) h.kdf = KdbxKdf::AesKdf;
  else if (uuid == kKdfArgon2d) h.kdf = KdbxKdf::Argon2d;
  else if (uuid == kKdfArgon2id) h.kdf = KdbxKdf::Argon2id;
  else if (uuid.empty()) return damaged("the key derivation is not named");
  else return Error::New("unsupported key derivation function (" + uuid + ")");
  bool haveRounds = false, haveMemory = false, haveIterations = false, haveParallelism = false;
  for (auto& [name, v] : *items) {
    std::uint64_t n = 0;
    if (name == "S") h.kdfSeed = v.value;
    else if (name == "R" && variantNumber(v, &n)) h.aesRounds = n, haveRounds = true;
    else if (name == "M" && variantNumber(v, &n)) h.argonMemory = n, haveMemory = true;
    else if (name == "I" && variantNumber(v, &n)) h.argonIterations = n, haveIterations = true;
    else if (name == "P" && variantNumber(v, &n)) h.argonParallelism = std::uint32_t(std::min<std::uint64_t>(n, 1u << 24)), haveParallelism = true;
    else if (name == "V" && variantNumber(v, &n)) h.argonVersion = std::uint32_t(n);
    else if (name == "K") h.argonSecret = v.value;
    else if (name == "A") h.argonAssoc = v.value;
  }
  if (h.kdf == KdbxKdf::AesKdf) {
    if (!haveRounds || h.kdfSeed.size() != 32) return damaged("incomplete AES-KDF parameters");
  } else {
    if (!haveMemory || !haveIterations || !haveParallelism || h.kdfSeed.empty())
      return damaged("incomplete Argon2 parameters");
    if (h.argonVersion != 0x10 && h.argonVersion != 0x13)
      return Error::New("unsupported Argon2 version " + std::to_string(h.argonVersion));
  }
  return {};
}

// Inflates a gzip stream, refusing to grow past kMaxPayload.
Result<Bytes> gunzip(const Bytes& in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Error::New("gzip: cannot start");
  auto end = ScopeExit([&] { inflateEnd(&z); });
  Bytes out;
  out.resize(std::max<std::size_t>(in.size() * 4, 4096));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() >= kMaxPayload) {
        Burn(out);
        return Error::New("the database expands to more than 1 GiB; it cannot be imported");
      }
      Bytes bigger(std::min(out.size() * 2, kMaxPayload));
      std::memcpy(bigger.data(), out.data(), have);
      Burn(out);
      out.swap(bigger);
    }
    z.next_out = out.data() + have;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - have, 1u << 30));
    const int r = inflate(&z, Z_NO_FLUSH);
    have = static_cast<std::size_t>(z.next_out - out.data());
    if (r == Z_STREAM_END) break;
    if (r != Z_OK && r != Z_BUF_ERROR) {
      Burn(out);
      return damaged("the compressed content is corrupt");
    }
    if (r == Z_BUF_ERROR && z.avail_in == 0) {
      Burn(out);
      return damaged("the compressed content ends too early");
    }
  }
  Bytes exact(out.begin(), out.begin() + long(have));
  Burn(out);
  return exact;
}

Result<Bytes> decryptPayload(const KdbxHeader& h, const Bytes& key, const std::uint8_t* p, std::size_t n) {
  CipherCtx ctx;
  if (!ctx.c) return Error::New("out of memory");
  Bytes out(n + 32);
  int len = 0, fin = 0;
  if (h.chacha) {
    if (h.encryptionIV.size() != 12) return damaged("the ChaCha20 nonce is not 12 bytes");
    std::uint8_t iv[16] = {0};  // OpenSSL's ChaCha20 IV: a 32-bit block counter, then the nonce
    std::memcpy(iv + 4, h.encryptionIV.data(), 12);
    if (EVP_DecryptInit_ex(ctx.c, EVP_chacha20(), nullptr, key.data(), iv) != 1) return Error::New("chacha20: cannot start");
  } else {
    if (h.encryptionIV.size() != 16) return damaged("the AES initialisation vector is not 16 bytes");
    if (EVP_DecryptInit_ex(ctx.c, EVP_aes_256_cbc(), nullptr, key.data(), h.encryptionIV.data()) != 1)
      return Error::New("aes: cannot start");
    if (n % 16 != 0) return damaged("the encrypted content is cut short");
  }
  for (std::size_t off = 0; off < n;) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n - off, 1 << 30));
    int l = 0;
    if (EVP_DecryptUpdate(ctx.c, out.data() + len, &l, p + off, chunk) != 1) {
      Burn(out);
      return Error::New("decryption failed");
    }
    len += l;
    off += static_cast<std::size_t>(chunk);
  }
  if (EVP_DecryptFinal_ex(ctx.c, out.data() + len, &fin) != 1) {
    Burn(out);
    return Error::New(kWrongKeyMessage);  // the padding of the last block is wrong
  }
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

class InnerStream : public ProtectedValueStream {
 public:
  static Result<std::unique_ptr<InnerStream>> Make(std::uint32_t id, const Bytes& key) {
    auto s = std::unique_ptr<InnerStream>(new InnerStream);
    if (id == 0) return s;
    if (id == 2) {
      const Bytes k = sha256(key.data(), key.size());
      static constexpr std::uint8_t kIv[8] = {0xE8, 0x30, 0x09, 0x4B, 0x97, 0x20, 0x5D, 0x2A};
      s->salsa_ = std::make_unique<Salsa20>(k.data(), kIv);
      return s;
    }
    if (id == 3) {
      Bytes h = sha512(key.data(), key.size());
      std::uint8_t iv[16] = {0};
      std::memcpy(iv + 4, h.data() + 32, 12);
      s->chacha_ = EVP_CIPHER_CTX_new();
      if (!s->chacha_ || EVP_EncryptInit_ex(s->chacha_, EVP_chacha20(), nullptr, h.data(), iv) != 1) {
        Burn(h);
        return Error::New("chacha20: cannot start");
      }
      Burn(h);
      return s;
    }
    if (id == 1) return Error::New("unsupported protection of values (ArcFour); re-save the database in KeePassXC");
    return damaged("unknown inner stream " + std::to_string(id));
  }
  ~InnerStream() override { EVP_CIPHER_CTX_free(chacha_); }
  void Apply(std::uint8_t* p, std::size_t n) override {
    if (salsa_) salsa_->Apply(p, n);
    if (chacha_) {
      int l = 0;
      EVP_EncryptUpdate(chacha_, p, &l, p, static_cast<int>(n));
    }
  }

 private:
  InnerStream() = default;
  std::unique_ptr<Salsa20> salsa_;
  EVP_CIPHER_CTX* chacha_ = nullptr;
};

Result<ImportedData> readXml(const Bytes& xml, std::size_t from, std::uint32_t streamId, const Bytes& streamKey,
                             std::string* headerHash) {
  auto stream = InnerStream::Make(streamId, streamKey);
  if (!stream) return stream.err;
  KeePassXmlOptions o;
  o.stream = stream.value.get();
  o.headerHash = headerHash;
  auto data = ParseKeePassXml(std::string_view(reinterpret_cast<const char*>(xml.data()) + from, xml.size() - from), o);
  if (!data) {
    if (StartsWith(data.err.Message(), "damaged database")) return data.err;
    return Error::Wrap("damaged database", data.err);
  }
  return data;
}

std::string versionName(const KdbxHeader& h) {
  return "KeePass database (KDBX " + std::to_string(h.major) + "." + std::to_string(h.minor) + ")";
}

// KDBX 3.1 after decryption: the stream start bytes, hashed blocks, gzip, the XML document.
Result<ImportedData> decryptedKdbx3(const Bytes& pt, const KdbxHeader& h, std::string* headerHash) {
  if (pt.size() < 32 || h.streamStartBytes.size() != 32 ||
      CRYPTO_memcmp(pt.data(), h.streamStartBytes.data(), 32) != 0)
    return Error::New(kWrongKeyMessage);
  // Hashed blocks: index, SHA-256 of the data, size, data; an empty block ends them.
  Bytes content;
  auto wipeContent = ScopeExit([&] { Burn(content); });
  std::size_t p = 32;
  for (std::uint32_t index = 0;; ++index) {
    if (pt.size() - p < 40) return damaged("a block is cut short");
    if (le32(&pt[p]) != index) return damaged("blocks out of order");
    const std::uint8_t* hash = &pt[p + 4];
    const std::uint32_t size = le32(&pt[p + 36]);
    p += 40;
    if (size == 0) {
      for (int i = 0; i < 32; ++i)
        if (hash[i] != 0) return damaged("the last block's check is wrong");
      break;
    }
    if (size > pt.size() - p) return damaged("a block is cut short");
    if (CRYPTO_memcmp(sha256(&pt[p], size).data(), hash, 32) != 0) return damaged("a block's check fails");
    content.insert(content.end(), pt.begin() + long(p), pt.begin() + long(p + size));
    p += size;
  }
  if (h.compressed) {
    auto un = gunzip(content);
    if (!un) return un.err;
    Burn(content);
    content = std::move(un.value);
  }
  return readXml(content, 0, h.innerRandomStream, h.protectedStreamKey, headerHash);
}

Result<ImportedData> readKdbx3(const Bytes& file, const KdbxHeader& h, const Bytes& transformed) {
  Bytes master = digestOf(EVP_sha256(), {&h.masterSeed, &transformed});
  auto wipeMaster = ScopeExit([&] { Burn(master); });
  auto plain = decryptPayload(h, master, file.data() + h.headerSize, file.size() - h.headerSize);
  if (!plain) return plain.err;
  auto wipePlain = ScopeExit([&] { Burn(plain.value); });
  std::string headerHash;
  auto data = decryptedKdbx3(plain.value, h, &headerHash);
  if (!data) return data.err;
  if (!headerHash.empty()) {
    auto want = DecodeBase64Lenient(headerHash);
    const Bytes got = sha256(file.data(), h.headerSize);
    if (!want || *want != got) {
      data.value.Wipe();
      return damaged("the header does not match its checksum");
    }
  }
  data.value.format = versionName(h);
  return data;
}

Result<ImportedData> decryptedKdbx4(const Bytes& plain, const KdbxHeader& h);

Result<ImportedData> readKdbx4(const Bytes& file, const KdbxHeader& h, const Bytes& transformed) {
  std::size_t p = h.headerSize;
  if (file.size() - p < 64) return damaged("the header checks are missing");
  if (CRYPTO_memcmp(sha256(file.data(), h.headerSize).data(), &file[p], 32) != 0)
    return damaged("the header does not match its checksum");
  static const Bytes kOne{0x01};
  Bytes hmacBase = digestOf(EVP_sha512(), {&h.masterSeed, &transformed, &kOne});
  auto wipeBase = ScopeExit([&] { Burn(hmacBase); });
  auto blockKey = [&](std::uint64_t index) {
    Bytes in(8 + 64);
    put64(in.data(), index);
    std::memcpy(in.data() + 8, hmacBase.data(), 64);
    Bytes k = sha512(in.data(), in.size());
    Burn(in);
    return k;
  };
  auto hmac = [](const Bytes& key, const std::uint8_t* d, std::size_t n, std::uint8_t out[32]) {
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), d, n, out, &len);
  };
  {
    Bytes k = blockKey(~std::uint64_t(0));
    std::uint8_t mac[32];
    hmac(k, file.data(), h.headerSize, mac);
    Burn(k);
    if (CRYPTO_memcmp(mac, &file[p + 32], 32) != 0) return Error::New(kWrongKeyMessage);
  }
  p += 64;
  // HMAC blocks: HMAC-SHA-256 over (index, size, data) under a per-block key.
  Bytes encrypted;
  for (std::uint64_t index = 0;; ++index) {
    if (file.size() - p < 36) return damaged("a block is cut short");
    const std::uint8_t* mac = &file[p];
    const std::uint32_t size = le32(&file[p + 32]);
    if (size > file.size() - p - 36) return damaged("a block is cut short");
    Bytes k = blockKey(index);
    Bytes msg(12 + size);
    put64(msg.data(), index);
    std::memcpy(msg.data() + 8, &file[p + 32], 4 + size_t(size));
    std::uint8_t got[32];
    hmac(k, msg.data(), msg.size(), got);
    Burn(k);
    if (CRYPTO_memcmp(got, mac, 32) != 0) return damaged("a block's check fails");
    p += 36;
    if (size == 0) break;
    encrypted.insert(encrypted.end(), file.begin() + long(p), file.begin() + long(p + size));
    p += size;
  }
  Bytes key = digestOf(EVP_sha256(), {&h.masterSeed, &transformed});
  auto plain = decryptPayload(h, key, encrypted.data(), encrypted.size());
  Burn(key);
  if (!plain) {
    // The HMACs already proved the key; a padding failure now means damage.
    if (plain.err.Message() == kWrongKeyMessage) return damaged("the encrypted content does not decrypt");
    return plain.err;
  }
  auto wipePlain = ScopeExit([&] { Burn(plain.value); });
  auto data = decryptedKdbx4(plain.value, h);
  if (!data) return data.err;
  data.value.format = versionName(h);
  return data;
}

}  // namespace

Result<ImportedData> KdbxReadDecrypted(const Bytes& plain, const KdbxHeader& h) {
  if (h.major == 4) return decryptedKdbx4(plain, h);
  return decryptedKdbx3(plain, h, nullptr);
}

namespace {

// KDBX 4 after decryption: gzip, the inner header, the XML document.
Result<ImportedData> decryptedKdbx4(const Bytes& plain, const KdbxHeader& h) {
  Bytes content = plain;
  auto wipeContent = ScopeExit([&] { Burn(content); });
  if (h.compressed) {
    auto un = gunzip(content);
    if (!un) return un.err;
    Burn(content);
    content = std::move(un.value);
  }
  // The inner header: stream id, stream key, attachments, then the XML document.
  std::uint32_t streamId = 0;
  Bytes streamKey;
  auto wipeKey = ScopeExit([&] { Burn(streamKey); });
  std::size_t q = 0;
  for (;;) {
    if (content.size() - q < 5) return damaged("the inner header is cut short");
    const std::uint8_t id = content[q];
    const std::uint32_t size = le32(&content[q + 1]);
    q += 5;
    if (size > content.size() - q) return damaged("the inner header is cut short");
    if (id == 0) {
      q += size;
      break;
    }
    if (id == 1) {
      if (size != 4) return damaged("the inner stream id is malformed");
      streamId = le32(&content[q]);
    } else if (id == 2) {
      streamKey.assign(content.begin() + long(q), content.begin() + long(q + size));
    }
    q += size;
  }
  return readXml(content, q, streamId, streamKey, nullptr);
}

}  // namespace

KdbxKey::~KdbxKey() {
  BurnString(password);
  Burn(keyFile);
}

bool LooksLikeKdbx(const Bytes& head) {
  return head.size() >= 8 && std::memcmp(head.data(), kSig1, 4) == 0 &&
         (std::memcmp(head.data() + 4, kSig2Kdbx, 4) == 0 || std::memcmp(head.data() + 4, kSig2Kdb, 4) == 0 ||
          std::memcmp(head.data() + 4, kSig2Pre, 4) == 0);
}

Result<KdbxHeader> ParseKdbxHeader(const Bytes& file) {
  if (file.size() < 12 || std::memcmp(file.data(), kSig1, 4) != 0) return Error::New("not a KeePass database");
  if (std::memcmp(file.data() + 4, kSig2Kdb, 4) == 0)
    return Error::New("KeePass 1 databases (.kdb) cannot be read: open it in KeePassXC or KeePass 2 and save it as .kdbx");
  if (std::memcmp(file.data() + 4, kSig2Kdbx, 4) != 0 && std::memcmp(file.data() + 4, kSig2Pre, 4) != 0)
    return Error::New("not a KeePass database");
  KdbxHeader h;
  h.minor = le16(&file[8]);
  h.major = le16(&file[10]);
  if (h.major < 2 || h.major > 4)
    return Error::New("unsupported KeePass database version " + std::to_string(h.major) + "." + std::to_string(h.minor));
  const bool v4 = h.major == 4;
  std::size_t p = 12;
  bool haveCipher = false, haveKdf = false, done = false;
  while (!done) {
    const std::size_t fieldHead = v4 ? 5 : 3;
    if (file.size() - p < fieldHead) return damaged("the header is cut short");
    const std::uint8_t id = file[p];
    const std::uint32_t size = v4 ? le32(&file[p + 1]) : le16(&file[p + 1]);
    p += fieldHead;
    if (size > file.size() - p) return damaged("the header is cut short");
    const Bytes value(file.begin() + long(p), file.begin() + long(p + size));
    p += size;
    switch (id) {
      case 0:
        done = true;
        break;
      case 2: {
        if (value.size() != 16) return damaged("the cipher id is malformed");
        const std::string u = hex(value);
        h.cipherName = "an unknown cipher (" + u + ")";
        for (const Uuid& c : kCiphers)
          if (u == c.hex) h.cipherName = c.name;
        h.cipherSupported = h.cipherName == "AES-256" || h.cipherName == "ChaCha20";
        h.chacha = h.cipherName == "ChaCha20";
        haveCipher = true;
        break;
      }
      case 3:
        if (value.size() != 4) return damaged("the compression flag is malformed");
        if (le32(value.data()) > 1) return Error::New("unsupported compression " + std::to_string(le32(value.data())));
        h.compressed = le32(value.data()) == 1;
        break;
      case 4:
        h.masterSeed = value;
        break;
      case 5:
        if (!v4) h.kdfSeed = value, haveKdf = true;
        break;
      case 6:
        if (!v4 && value.size() == 8) h.aesRounds = le64(value.data());
        break;
      case 7:
        h.encryptionIV = value;
        break;
      case 8:
        if (!v4) h.protectedStreamKey = value;
        break;
      case 9:
        if (!v4) h.streamStartBytes = value;
        break;
      case 10:
        if (!v4 && value.size() == 4) h.innerRandomStream = le32(value.data());
        break;
      case 11:
        if (v4) {
          if (Error e = applyKdfParameters(value, h)) return e;
          haveKdf = true;
        }
        break;
      default:
        break;  // comments, public custom data
    }
  }
  h.headerSize = p;
  if (!haveCipher) return damaged("the header names no cipher");
  if (!h.cipherSupported)
    return Error::New("the database is encrypted with " + h.cipherName +
                      ", which Keyfern cannot read; change its encryption to AES-256 or ChaCha20 in KeePassXC "
                      "(Database Settings, Security) and import it again");
  if (h.masterSeed.size() != 32) return damaged("the master seed is missing");
  if (!haveKdf) return damaged("the key derivation settings are missing");
  if (!v4) {
    if (h.kdfSeed.size() != 32) return damaged("the transform seed is malformed");
    if (h.streamStartBytes.size() != 32) return damaged("the stream start bytes are missing");
  }
  return h;
}

Result<Bytes> KdbxKeyFileKey(const Bytes& keyFile) {
  // An XML key file: <KeyFile><Meta><Version>1.0 or 2.0</Version></Meta><Key><Data>...</Data></Key></KeyFile>.
  const std::string_view text(reinterpret_cast<const char*>(keyFile.data()), keyFile.size());
  if (StripBom(text).find("<KeyFile") != std::string_view::npos) {
    struct KeyXml {
      std::vector<std::string> stack;
      std::string text, version, data, hash;
      bool bad = false;
    } k;
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> xp(XML_ParserCreate("UTF-8"), XML_ParserFree);
    XML_SetUserData(xp.get(), &k);
    XML_SetStartDoctypeDeclHandler(xp.get(), [](void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
      static_cast<KeyXml*>(ud)->bad = true;
    });
    XML_SetElementHandler(
        xp.get(),
        [](void* ud, const XML_Char* name, const XML_Char** attrs) {
          auto* kx = static_cast<KeyXml*>(ud);
          kx->stack.emplace_back(name);
          kx->text.clear();
          if (kx->stack.back() == "Data")
            for (const XML_Char** a = attrs; a && a[0]; a += 2)
              if (std::strcmp(a[0], "Hash") == 0) kx->hash = a[1];
        },
        [](void* ud, const XML_Char*) {
          auto* kx = static_cast<KeyXml*>(ud);
          if (kx->stack.size() >= 2) {
            const std::string& parent = kx->stack[kx->stack.size() - 2];
            if (kx->stack.back() == "Version" && parent == "Meta") kx->version = Trim(kx->text);
            if (kx->stack.back() == "Data" && parent == "Key") kx->data = kx->text;
          }
          kx->stack.pop_back();
          kx->text.clear();
        });
    XML_SetCharacterDataHandler(xp.get(), [](void* ud, const XML_Char* s, int len) {
      static_cast<KeyXml*>(ud)->text.append(s, static_cast<std::size_t>(len));
    });
    const bool parsed = XML_Parse(xp.get(), text.data(), static_cast<int>(std::min<std::size_t>(text.size(), 1 << 20)), 1) ==
                        XML_STATUS_OK;
    auto wipe = ScopeExit([&] {
      BurnString(k.data);
      BurnString(k.text);
    });
    if (parsed && !k.bad && !k.data.empty()) {
      if (StartsWith(k.version, "1.")) {
        auto b = DecodeBase64Lenient(k.data);
        if (!b || b->size() != 32) return Error::New("the key file is damaged (its key is not 32 bytes)");
        return std::move(*b);
      }
      if (StartsWith(k.version, "2.")) {
        auto b = DecodeHexLenient(k.data);
        if (!b || b->size() != 32) return Error::New("the key file is damaged (its key is not 32 bytes)");
        if (!k.hash.empty()) {
          const Bytes digest = sha256(b->data(), b->size());
          auto want = DecodeHexLenient(k.hash);
          if (!want || want->size() > 32 || std::memcmp(digest.data(), want->data(), want->size()) != 0) {
            Burn(*b);
            return Error::New("the key file is damaged (its checksum does not match)");
          }
        }
        return std::move(*b);
      }
      return Error::New("unsupported key file version " + k.version);
    }
    // Not a well-formed key file document: KeePass then hashes the file like any other.
  }
  if (keyFile.size() == 32) return keyFile;
  if (keyFile.size() == 64) {
    if (auto b = DecodeHexLenient(text); b && b->size() == 32) return std::move(*b);
  }
  return sha256(keyFile.data(), keyFile.size());
}

Result<Bytes> KdbxTransformKey(const KdbxHeader& h, const KdbxKey& key) {
  if (!key.hasPassword && !key.hasKeyFile) return Error::New("a password or a key file is needed to open the database");
  Bytes parts;
  auto wipeParts = ScopeExit([&] { Burn(parts); });
  if (key.hasPassword) {
    Bytes ph = sha256(reinterpret_cast<const std::uint8_t*>(key.password.data()), key.password.size());
    parts.insert(parts.end(), ph.begin(), ph.end());
    Burn(ph);
  }
  if (key.hasKeyFile) {
    auto kf = KdbxKeyFileKey(key.keyFile);
    if (!kf) return kf.err;
    parts.insert(parts.end(), kf->begin(), kf->end());
    Burn(kf.value);
  }
  Bytes composite = sha256(parts.data(), parts.size());
  auto wipeComposite = ScopeExit([&] { Burn(composite); });
  if (h.kdf == KdbxKdf::AesKdf) {
    CipherCtx ctx;
    if (!ctx.c || EVP_EncryptInit_ex(ctx.c, EVP_aes_256_ecb(), nullptr, h.kdfSeed.data(), nullptr) != 1)
      return Error::New("aes: cannot start");
    EVP_CIPHER_CTX_set_padding(ctx.c, 0);
    int l = 0;
    for (std::uint64_t i = 0; i < h.aesRounds; ++i) EVP_EncryptUpdate(ctx.c, composite.data(), &l, composite.data(), 32);
    return sha256(composite.data(), composite.size());
  }
  // Argon2 within what this machine can give: a database asking for more memory than the
  // computer has would only fail later, slower.
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t physical = pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : (1ull << 32);
  if (h.argonMemory / 1024 > 0xFFFFFFFFull || h.argonMemory > physical / 2)
    return Error::New("the database's key derivation asks for " + std::to_string(h.argonMemory >> 20) +
                      " MiB of memory, more than this computer can give");
  if (h.argonIterations == 0 || h.argonIterations > 0xFFFFFFFFull || h.argonParallelism == 0)
    return damaged("the Argon2 parameters are out of range");
  Bytes out(32);
  argon2_context c{};
  c.out = out.data();
  c.outlen = 32;
  c.pwd = composite.data();
  c.pwdlen = 32;
  Bytes salt = h.kdfSeed, secret = h.argonSecret, assoc = h.argonAssoc;
  c.salt = salt.data();
  c.saltlen = static_cast<std::uint32_t>(salt.size());
  c.secret = secret.empty() ? nullptr : secret.data();
  c.secretlen = static_cast<std::uint32_t>(secret.size());
  c.ad = assoc.empty() ? nullptr : assoc.data();
  c.adlen = static_cast<std::uint32_t>(assoc.size());
  c.t_cost = static_cast<std::uint32_t>(h.argonIterations);
  c.m_cost = static_cast<std::uint32_t>(h.argonMemory / 1024);
  c.lanes = h.argonParallelism;
  c.threads = std::min<std::uint32_t>(h.argonParallelism, std::max(1u, std::thread::hardware_concurrency()));
  c.version = h.argonVersion;
  c.flags = ARGON2_FLAG_CLEAR_PASSWORD;  // clears our copy of the composite key, too
  const int r = argon2_ctx(&c, h.kdf == KdbxKdf::Argon2id ? Argon2_id : Argon2_d);
  Burn(secret);
  if (r != ARGON2_OK) {
    Burn(out);
    if (r == ARGON2_MEMORY_ALLOCATION_ERROR) return Error::New("not enough memory for the database's key derivation");
    return Error::New(std::string("argon2: ") + argon2_error_message(r));
  }
  return out;
}

Result<ImportedData> KdbxReadPayload(const Bytes& file, const KdbxHeader& h, const Bytes& transformedKey) {
  if (h.headerSize == 0 || h.headerSize > file.size()) return damaged("the header is cut short");
  if (h.major == 4) return readKdbx4(file, h, transformedKey);
  return readKdbx3(file, h, transformedKey);
}

Result<ImportedData> ReadKdbx(const Bytes& file, const KdbxKey& key) {
  auto h = ParseKdbxHeader(file);
  if (!h) return h.err;
  auto t = KdbxTransformKey(*h, key);
  if (!t) return t.err;
  auto wipe = ScopeExit([&] { Burn(t.value); });
  return KdbxReadPayload(file, *h, t.value);
}

}  // namespace keyfern::import
