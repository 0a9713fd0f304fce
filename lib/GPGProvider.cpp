// SPDX-License-Identifier: GPL-3.0-or-later
#include "GPGProvider.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <array>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "FileOps.h"
#include "OpenPGPScan.h"
#include "ScopeGuard.h"
#include "SecureMemory.h"
#include "Security.h"

namespace keyfern {

namespace {

// ---- Thin owners of RNP handles -------------------------------------------------------

template <typename T, rnp_result_t (*Destroy)(T)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  T get() const { return h_; }
  T* out() {
    reset();
    return &h_;
  }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) Destroy(h_);
    h_ = nullptr;
  }

 private:
  T h_ = nullptr;
};

using Ffi = Handle<rnp_ffi_t, rnp_ffi_destroy>;
using Input = Handle<rnp_input_t, rnp_input_destroy>;
using Output = Handle<rnp_output_t, rnp_output_destroy>;
using KeyHandle = Handle<rnp_key_handle_t, rnp_key_handle_destroy>;
using OpVerify = Handle<rnp_op_verify_t, rnp_op_verify_destroy>;
using OpEncrypt = Handle<rnp_op_encrypt_t, rnp_op_encrypt_destroy>;
using IdIterator = Handle<rnp_identifier_iterator_t, rnp_identifier_iterator_destroy>;

// A string allocated by RNP.
class RnpString {
 public:
  RnpString() = default;
  ~RnpString() { rnp_buffer_destroy(p_); }
  RnpString(const RnpString&) = delete;
  RnpString& operator=(const RnpString&) = delete;
  char** out() { return &p_; }
  std::string str() const { return p_ ? std::string(p_) : std::string(); }

 private:
  char* p_ = nullptr;
};

Error rnpError(rnp_result_t r) { return Error::New(rnp_result_to_string(r)); }

// Collects an RNP output in memory. Every time the buffer grows, the old one is zeroed
// first, so no stray copy of a plaintext is left in freed memory.
class SecureSink {
 public:
  ~SecureSink() { Burn(buf_); }
  static bool Write(void* ctx, const void* data, std::size_t len) {
    auto* self = static_cast<SecureSink*>(ctx);
    auto& b = self->buf_;
    if (b.size() + len > b.capacity()) {
      Bytes bigger;
      bigger.reserve(std::max(b.capacity() * 2, b.size() + len) + 256);
      bigger.assign(b.begin(), b.end());
      Burn(b);
      b.swap(bigger);
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    b.insert(b.end(), p, p + len);
    return true;
  }
  static void Close(void* ctx, bool discard) {
    if (discard) static_cast<SecureSink*>(ctx)->Discard();
  }
  void Reserve(std::size_t n) { buf_.reserve(n); }
  void Discard() {
    Burn(buf_);
    buf_.clear();
  }
  Bytes Take() { return std::exchange(buf_, Bytes{}); }

 private:
  Bytes buf_;
};

// Feeds a caller's buffer to RNP without copying it.
struct MemoryReader {
  const std::uint8_t* data;
  std::size_t left;
  static bool Read(void* ctx, void* buf, std::size_t len, std::size_t* read) {
    auto* self = static_cast<MemoryReader*>(ctx);
    std::size_t n = std::min(len, self->left);
    if (n) std::memcpy(buf, self->data, n);
    self->data += n;
    self->left -= n;
    *read = n;
    return true;
  }
};

// ---- Keyring files -------------------------------------------------------------------

enum class Stage { Ok, Open, Read };

// Reads a whole keyring file; the stage tells whether opening or reading failed.
std::pair<Stage, Error> readWholeFile(const std::string& path, Bytes& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {Stage::Open, Error::Sys("open", path, errno)};
  auto closer = ScopeExit([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[16384];
  auto wipe = ScopeExit([&] { Burn(buf, sizeof buf); });
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      Burn(out);
      out.clear();
      return {Stage::Read, Error::Sys("read", path, e)};
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > out.capacity()) {
      Bytes bigger;
      bigger.reserve((out.size() + static_cast<std::size_t>(n)) * 2);
      bigger.assign(out.begin(), out.end());
      Burn(out);
      out.swap(bigger);
    }
    out.insert(out.end(), buf, buf + n);
  }
  return {Stage::Ok, Error()};
}

bool noPassword(rnp_ffi_t, void*, rnp_key_handle_t, const char*, char*, std::size_t) { return false; }

// A fresh RNP context holding the keys of one binary keyring (the "GPG" format).
Result<Ffi> loadKeyring(const Bytes& data, bool secret) {
  Ffi ffi;
  if (rnp_result_t r = rnp_ffi_create(ffi.out(), "GPG", "GPG")) return rnpError(r);
  // Never ask anyone for a password: keys are unlocked explicitly or not at all.
  rnp_ffi_set_pass_provider(ffi.get(), noPassword, nullptr);
  if (data.empty()) return ffi;
  Input in;
  if (rnp_result_t r = rnp_input_from_memory(in.out(), data.data(), data.size(), false)) return rnpError(r);
  std::uint32_t flags = RNP_LOAD_SAVE_PUBLIC_KEYS | (secret ? RNP_LOAD_SAVE_SECRET_KEYS : 0);
  if (rnp_result_t r = rnp_load_keys(ffi.get(), "GPG", in.get(), flags)) {
    return Error::New(std::string("invalid keyring data (") + rnp_result_to_string(r) + ")");
  }
  return ffi;
}

// ---- Key facts -----------------------------------------------------------------------

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string fingerprintOf(rnp_key_handle_t key) {
  RnpString s;
  if (rnp_key_get_fprint(key, s.out())) return {};
  return upper(s.str());
}

std::string keyIdOf(rnp_key_handle_t key) {
  RnpString s;
  if (rnp_key_get_keyid(key, s.out())) return {};
  return upper(s.str());
}

std::uint64_t keyIdValue(rnp_key_handle_t key) {
  std::string hex = keyIdOf(key);
  if (hex.size() != 16) return 0;
  return std::stoull(hex, nullptr, 16);
}

std::string keyIdText(std::uint64_t id) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(id));
  return buf;
}

Time creationOf(rnp_key_handle_t key) {
  std::uint32_t t = 0;
  rnp_key_get_creation(key, &t);
  return Time{} + std::chrono::seconds(t);
}

std::vector<std::string> userIds(rnp_key_handle_t key) {
  std::vector<std::string> out;
  std::size_t n = 0;
  if (rnp_key_get_uid_count(key, &n)) return out;
  for (std::size_t i = 0; i < n; ++i) {
    RnpString s;
    if (!rnp_key_get_uid_at(key, i, s.out())) out.push_back(s.str());
  }
  return out;
}

// One user ID of the key (the primary one where RNP knows it), or "Unknown".
std::string displayName(rnp_key_handle_t key) {
  RnpString primary;
  if (!rnp_key_get_primary_uid(key, primary.out())) {
    std::string s = primary.str();
    if (!s.empty()) return s;
  }
  auto all = userIds(key);
  return all.empty() ? "Unknown" : all.front();
}

// Every primary key of the context, in keyring order.
std::vector<KeyHandle> primaryKeys(rnp_ffi_t ffi) {
  std::vector<KeyHandle> keys;
  if (!ffi) return keys;
  IdIterator it;
  if (rnp_identifier_iterator_create(ffi, it.out(), "fingerprint")) return keys;
  std::set<std::string> seen;
  const char* id = nullptr;
  while (!rnp_identifier_iterator_next(it.get(), &id) && id) {
    if (!seen.insert(id).second) continue;
    KeyHandle key;
    if (rnp_locate_key(ffi, "fingerprint", id, key.out()) || !key) continue;
    bool primary = false;
    if (rnp_key_is_primary(key.get(), &primary) || !primary) continue;
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<KeyHandle> subkeysOf(rnp_key_handle_t primary) {
  std::vector<KeyHandle> subs;
  std::size_t n = 0;
  if (rnp_key_get_subkey_count(primary, &n)) return subs;
  for (std::size_t i = 0; i < n; ++i) {
    KeyHandle sub;
    if (!rnp_key_get_subkey_at(primary, i, sub.out()) && sub) subs.push_back(std::move(sub));
  }
  return subs;
}

// A private key that is really there: GnuPG's stubs ("gnu-dummy") hold no key material.
bool holdsPrivateKey(rnp_key_handle_t key) {
  bool have = false;
  if (rnp_key_have_secret(key, &have) || !have) return false;
  RnpString type;
  if (!rnp_key_get_protection_type(key, type.out()) && type.str() == "GPG-Dummy") return false;
  return true;
}

bool isProtected(rnp_key_handle_t key) {
  bool prot = false;
  rnp_key_is_protected(key, &prot);
  return prot;
}

// The primary key first, then its subkeys.
template <typename F>
void forEachKeyAndSubkey(rnp_ffi_t ffi, F&& f) {
  for (auto& primary : primaryKeys(ffi)) {
    if (!f(primary.get())) return;
    for (auto& sub : subkeysOf(primary.get())) {
      if (!f(sub.get())) return;
    }
  }
}

// ---- Kept keyrings --------------------------------------------------------------------

using Digest = std::array<std::uint8_t, 32>;

Digest digestOf(const Bytes& data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// Locks every passphrase-protected secret key of the context again (RNP wipes the
// decrypted key material). Unprotected keys have nothing to lock: they are stored in the
// clear in the keyring file itself.
void lockSecretKeys(rnp_ffi_t ffi) {
  forEachKeyAndSubkey(ffi, [](rnp_key_handle_t key) {
    bool secret = false, locked = true;
    if (!rnp_key_have_secret(key, &secret) && secret && isProtected(key) && !rnp_key_is_locked(key, &locked) &&
        !locked) {
      rnp_key_lock(key);
    }
    return true;
  });
}

bool holdsClearSecretKey(rnp_ffi_t ffi) {
  bool clear = false;
  forEachKeyAndSubkey(ffi, [&](rnp_key_handle_t key) {
    clear = holdsPrivateKey(key) && !isProtected(key);
    return !clear;
  });
  return clear;
}

}  // namespace

// Parsed keyring contexts not in use, by the digest of the file content they were parsed
// from. A context is used by one operation at a time: it is taken out while in use, so
// operations on several threads never share one (an RNP context is not thread-safe).
struct GPGProvider::KeyringCache {
  struct Idle {
    Digest digest;
    Ffi ffi;
  };
  static constexpr std::size_t kMaxIdle = 2;  // per keyring; more only while threads overlap

  std::mutex mu;
  std::uint64_t generation = 0;  // Wipe moves it on, so contexts in use are not put back
  std::vector<Idle> idle[2];     // [0] public keyring, [1] secret keyring
};

namespace {

using Cache = GPGProvider::KeyringCache;

// A keyring read from disk for one operation: the parsed context, or the stage and error of
// the first failure. The context goes back to the provider's cache when the operation ends,
// with its protected secret keys locked, unless the operation changed it.
class Keyring {
 public:
  Keyring() = default;
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;
  Keyring(Keyring&&) = default;
  Keyring& operator=(Keyring&& o) noexcept {
    if (this != &o) {
      giveBack();
      ffi = std::move(o.ffi);
      failed = o.failed;
      err = std::move(o.err);
      cache_ = std::move(o.cache_);
      generation_ = o.generation_;
      digest_ = o.digest_;
      secret_ = o.secret_;
    }
    return *this;
  }
  ~Keyring() { giveBack(); }

  static Keyring Open(const std::shared_ptr<Cache>& cache, const std::string& path, bool secret) {
    Keyring k;
    k.secret_ = secret;
    Bytes data;
    auto wipe = ScopeExit([&] { Burn(data); });
    auto [stage, err] = readWholeFile(path, data);
    if (stage != Stage::Ok) {
      k.failed = stage;
      k.err = err;
      return k;
    }
    k.digest_ = digestOf(data);
    if (cache) {
      std::lock_guard<std::mutex> lock(cache->mu);
      auto& idle = cache->idle[secret ? 1 : 0];
      // Contexts of an older content of the file are of no more use.
      std::erase_if(idle, [&](const Cache::Idle& i) { return i.digest != k.digest_; });
      if (!idle.empty()) {
        k.ffi = std::move(idle.back().ffi);
        idle.pop_back();
      }
      k.cache_ = cache;
      k.generation_ = cache->generation;
    }
    if (!k.ffi) {
      auto ffi = loadKeyring(data, secret);
      if (!ffi) {
        k.failed = Stage::Read;
        k.err = ffi.err;
        return k;
      }
      k.ffi = std::move(ffi.value);
      // A secret key without a passphrase is key material in the clear: such a context
      // is parsed afresh for each operation and dropped at its end.
      if (secret && holdsClearSecretKey(k.ffi.get())) k.cache_.reset();
    }
    return k;
  }

  // The operation changes the context (removes keys): it is not kept.
  void Discard() { cache_.reset(); }

  Ffi ffi;
  Stage failed = Stage::Ok;
  Error err;

 private:
  void giveBack() {
    if (!ffi) return;
    if (secret_) lockSecretKeys(ffi.get());
    auto cache = std::exchange(cache_, nullptr);
    if (!cache) return;
    std::lock_guard<std::mutex> lock(cache->mu);
    auto& idle = cache->idle[secret_ ? 1 : 0];
    if (cache->generation != generation_ || idle.size() >= Cache::kMaxIdle) return;
    // A newer content of the file was seen meanwhile: this context is stale.
    if (!idle.empty() && idle.front().digest != digest_) return;
    idle.push_back({digest_, std::move(ffi)});
  }

  std::shared_ptr<Cache> cache_;
  std::uint64_t generation_ = 0;
  Digest digest_{};
  bool secret_ = false;
};

std::set<std::string> primaryFingerprints(rnp_ffi_t ffi) {
  std::set<std::string> out;
  for (auto& k : primaryKeys(ffi)) out.insert(fingerprintOf(k.get()));
  return out;
}

// The public-key algorithm number as it stands in the key packet.
int algorithmNumber(rnp_key_handle_t key) {
  RnpString json;
  if (!rnp_key_packets_to_json(key, false, 0, json.out())) {
    auto doc = nlohmann::json::parse(json.str(), nullptr, false);
    if (doc.is_array() && !doc.empty() && doc[0].contains("algorithm") && doc[0]["algorithm"].is_number_integer()) {
      return doc[0]["algorithm"].get<int>();
    }
  }
  // Fallback by name.
  RnpString alg;
  if (rnp_key_get_alg(key, alg.out())) return 0;
  std::string a = alg.str();
  if (a == "RSA") return 1;
  if (a == "ELGAMAL") return 16;
  if (a == "DSA") return 17;
  if (a == "ECDH") return 18;
  if (a == "ECDSA") return 19;
  if (a == "EDDSA") return 22;
  return 0;
}

// The password as a NUL-terminated byte buffer for RNP, in locked memory. Sized once, so
// no shorter copy is left behind when the terminator is added.
using PasswordBytes = std::vector<char, LockedAllocator<char>>;
PasswordBytes passwordBytes(const std::string& password) {
  PasswordBytes pw;
  pw.reserve(password.size() + 1);
  pw.assign(password.begin(), password.end());
  pw.push_back('\0');
  return pw;
}

void burnChars(PasswordBytes& v) {
  if (!v.empty()) Burn(v.data(), v.size());
}

// Reads one binary message with the keys of the context (signatures are not looked at).
// Failures before a session key was recovered are "read message", later ones "read body".
Result<Bytes> decryptMessage(rnp_ffi_t ffi, const Bytes& message) {
  Input in;
  if (rnp_result_t r = rnp_input_from_memory(in.out(), message.data(), message.size(), false)) {
    return Error::Wrap("read message", rnpError(r));
  }
  SecureSink sink;
  sink.Reserve(message.size() + 1024);
  Output out;
  if (rnp_result_t r = rnp_output_to_callback(out.out(), SecureSink::Write, SecureSink::Close, &sink)) {
    return Error::Wrap("read message", rnpError(r));
  }
  OpVerify op;
  if (rnp_result_t r = rnp_op_verify_create(op.out(), ffi, in.get(), out.get())) {
    return Error::Wrap("read message", rnpError(r));
  }
  rnp_op_verify_set_flags(op.get(), RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT);
  rnp_result_t r = rnp_op_verify_execute(op.get());
  if (r != RNP_SUCCESS) {
    sink.Discard();
    rnp_recipient_handle_t used = nullptr;
    rnp_symenc_handle_t usedSym = nullptr;
    rnp_op_verify_get_used_recipient(op.get(), &used);
    rnp_op_verify_get_used_symenc(op.get(), &usedSym);
    if (used || usedSym) return Error::Wrap("read body", rnpError(r));
    return Error::Wrap("read message", rnpError(r));
  }
  return sink.Take();
}

constexpr const char* kNotFound = "key not found in keyring";

}  // namespace

// ---- Construction ----------------------------------------------------------------------

namespace {

// The OpenPGP library hands its secret memory (keys, the random generator's state) to a
// locked-memory allocator that is a static object of its own, made on first use and destroyed
// among the process's static destructors. A provider kept in a static object that was made
// before that allocator would be destroyed after it, and its cached keyrings would hand memory
// back to a pool that is gone (a crash at exit). Making one context before the first provider
// exists creates the allocator first, so it outlives every provider.
void makeSecretAllocatorFirst() {
  static const bool made = [] {
    rnp_ffi_t ffi = nullptr;
    if (rnp_ffi_create(&ffi, "GPG", "GPG") == RNP_SUCCESS) rnp_ffi_destroy(ffi);
    return true;
  }();
  (void)made;
}

}  // namespace

GPGProvider::GPGProvider(std::string secretKeyring, std::string publicKeyring)
    : secretKeyring_(std::move(secretKeyring)),
      publicKeyring_(std::move(publicKeyring)),
      cache_((makeSecretAllocatorFirst(), std::make_shared<KeyringCache>())) {}

Result<std::shared_ptr<GPGProvider>> NewGPGProvider(const std::string& secringPath, const std::string& pubringPath) {
  for (const std::string* path : {&secringPath, &pubringPath}) {
    struct stat st{};
    if (::lstat(path->c_str(), &st) == 0 && (st.st_mode & 0077) != 0) return Error::InsecurePerms(*path);
  }
  if (!fileReadable(secringPath)) return Error::New("secret keyring missing or unreadable: " + secringPath);
  if (!fileReadable(pubringPath)) return Error::New("public keyring missing or unreadable: " + pubringPath);
  return std::make_shared<GPGProvider>(secringPath, pubringPath);
}

// ---- Operations ------------------------------------------------------------------------

Error GPGProvider::AddRecipient(const std::string&, const std::string&) {
  return Error::New("GPG contacts must be added to the system keyring via external tools");
}

bool GPGProvider::Identify(const Bytes& data) {
  if (data.empty()) return false;
  if (data[0] & 0x80) return true;
  static constexpr char kArmor[] = "-----BEGIN PGP";
  constexpr std::size_t n = sizeof kArmor - 1;
  return data.size() >= n && std::equal(kArmor, kArmor + n, data.begin());
}

bool GPGProvider::TestPassword(const std::string& password) {
  auto pw = passwordBytes(password);
  auto wipe = ScopeExit([&] { burnChars(pw); });

  Keyring ring = Keyring::Open(cache_, secretKeyring_, true);
  if (ring.failed != Stage::Ok) return false;
  if (primaryKeys(ring.ffi.get()).empty()) return false;

  bool tried = false;
  bool unlocked = false;
  forEachKeyAndSubkey(ring.ffi.get(), [&](rnp_key_handle_t key) {
    if (!holdsPrivateKey(key) || !isProtected(key)) return true;
    tried = true;
    if (rnp_key_unlock(key, pw.data()) == RNP_SUCCESS) {
      unlocked = true;
      return false;
    }
    return true;
  });
  return unlocked || !tried;
}

namespace {

// The secret keyring with the keys the password unlocks, unlocked in memory only (the
// keyring file is never written), or the failure any decryption with it answers.
struct UnlockedKeys {
  Keyring ring;
  Error err;
  // The key IDs of the usable keys that can decrypt, for messages that hide their recipients.
  std::vector<std::string> decryptionKeyIds;
};

UnlockedKeys unlockSecretKeys(const std::shared_ptr<Cache>& cache, const std::string& path,
                              const std::string& password) {
  auto pw = passwordBytes(password);
  auto wipe = ScopeExit([&] { burnChars(pw); });

  UnlockedKeys u;
  u.ring = Keyring::Open(cache, path, true);
  if (u.ring.failed == Stage::Open) {
    u.err = Error::Wrap("open secret keyring", u.ring.err);
    return u;
  }
  if (u.ring.failed == Stage::Read) {
    u.err = Error::Wrap("read secret keyring", u.ring.err);
    return u;
  }
  if (primaryKeys(u.ring.ffi.get()).empty()) {
    u.err = Error::New("secret keyring is empty");
    return u;
  }
  int usable = 0;
  forEachKeyAndSubkey(u.ring.ffi.get(), [&](rnp_key_handle_t key) {
    if (!holdsPrivateKey(key)) return true;
    if (!isProtected(key) || rnp_key_unlock(key, pw.data()) == RNP_SUCCESS) {
      ++usable;
      bool canEncrypt = false;
      if (!rnp_key_allows_usage(key, "encrypt", &canEncrypt) && canEncrypt) u.decryptionKeyIds.push_back(keyIdOf(key));
    }
    return true;
  });
  if (!password.empty() && usable == 0) u.err = Error::New("incorrect password for secret keys");
  return u;
}

Result<Bytes> decryptWith(UnlockedKeys& keys, const Bytes& encryptedData) {
  if (keys.err) return keys.err;

  // Only binary messages are read; an armoured one is recognised but not decoded.
  if (encryptedData.empty() || !(encryptedData[0] & 0x80)) {
    return Error::Wrap("read message", Error::New("not a binary OpenPGP message"));
  }

  rnp_ffi_t ffi = keys.ring.ffi.get();
  auto first = decryptMessage(ffi, encryptedData);
  if (first.ok()) return first;

  // A hidden recipient (key ID 0, gpg --throw-keyids) is tried with every usable key, as
  // gpg does: the key ID is only a hint, so each try names one candidate in a copy.
  if (first.err.Message().rfind("read message: ", 0) == 0) {
    MemoryReader reader{encryptedData.data(), encryptedData.size()};
    auto packets = ScanSessionKeyPackets([&](std::uint8_t* buf, std::size_t n) {
      std::size_t got = 0;
      MemoryReader::Read(&reader, buf, n, &got);
      return got;
    });
    bool hidden = std::any_of(packets.begin(), packets.end(), [](const SessionKeyPacket& p) { return p.keyId == 0; });
    if (hidden) {
      Bytes copy = encryptedData;
      auto wipeCopy = ScopeExit([&] { Burn(copy); });
      for (const auto& id : keys.decryptionKeyIds) {
        for (const auto& p : packets) {
          if (p.keyId != 0) continue;
          for (int i = 0; i < 8; ++i) {
            copy[p.keyIdOffset + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(std::stoul(id.substr(static_cast<std::size_t>(2 * i), 2), nullptr, 16));
          }
        }
        auto retry = decryptMessage(ffi, copy);
        if (retry.ok()) return retry;
        // A wrong key very rarely yields a plausible session key; keep trying the others.
        if (retry.err.Message().rfind("read body: ", 0) == 0 && first.err.Message().rfind("read body: ", 0) != 0) {
          first = std::move(retry);
        }
      }
    }
  }
  return first;
}

}  // namespace

Result<Bytes> GPGProvider::Decrypt(const std::string& password, const Bytes& encryptedData) {
  // The keys are locked again when `keys` goes out of scope, before its context is kept.
  UnlockedKeys keys = unlockSecretKeys(cache_, secretKeyring_, password);
  return decryptWith(keys, encryptedData);
}

struct GPGProvider::Session::State {
  UnlockedKeys keys;
};

GPGProvider::Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
GPGProvider::Session::~Session() = default;

Result<Bytes> GPGProvider::Session::Decrypt(const Bytes& encryptedData) { return decryptWith(state_->keys, encryptedData); }

Result<Bytes> GPGProvider::Session::ReadEncryptedBytesFromFile(const std::string& path) {
  auto data = ReadFileBytes(path);
  auto wipe = ScopeExit([&] { Burn(data.value); });
  if (!data) return Error::Wrap("read file", data.err);
  return Decrypt(data.value);
}

std::unique_ptr<GPGProvider::Session> GPGProvider::OpenSession(const std::string& password) {
  auto state = std::make_unique<Session::State>();
  state->keys = unlockSecretKeys(cache_, secretKeyring_, password);
  return std::unique_ptr<Session>(new Session(std::move(state)));
}

Result<Bytes> GPGProvider::ReadEncryptedBytesFromFile(const std::string& path, const std::string& password) {
  auto data = ReadFileBytes(path);
  auto wipe = ScopeExit([&] { Burn(data.value); });
  if (!data) return Error::Wrap("read file", data.err);
  return Decrypt(password, data.value);
}

Result<Bytes> GPGProvider::EncryptFor(const Bytes& plainText, const std::vector<std::string>& recipientFingerprints) {
  Keyring pub = Keyring::Open(cache_, publicKeyring_, false);
  if (pub.failed == Stage::Open) return Error::Wrap("open public keyring", pub.err);
  if (pub.failed == Stage::Read) return Error::Wrap("read public keyring", pub.err);

  std::set<std::string> wanted;
  if (!recipientFingerprints.empty()) {
    for (const auto& f : recipientFingerprints) wanted.insert(upper(f));
  } else {
    Keyring sec = Keyring::Open(cache_, secretKeyring_, true);
    if (sec.failed == Stage::Open) return sec.err;
    if (sec.failed == Stage::Ok) wanted = primaryFingerprints(sec.ffi.get());
  }
  std::vector<KeyHandle> taken;
  for (auto& key : primaryKeys(pub.ffi.get())) {
    if (wanted.count(fingerprintOf(key.get()))) taken.push_back(std::move(key));
  }
  if (taken.empty()) return Error::New("no recipients found for encryption");

  // A reader over the caller's buffer (RNP's memory input refuses an empty plaintext).
  MemoryReader reader{plainText.data(), plainText.size()};
  Input in;
  if (rnp_result_t r = rnp_input_from_callback(in.out(), MemoryReader::Read, nullptr, &reader)) {
    return Error::Wrap("encrypt init", rnpError(r));
  }
  SecureSink sink;
  sink.Reserve(plainText.size() + 1024 + 600 * taken.size());
  Output out;
  if (rnp_result_t r = rnp_output_to_callback(out.out(), SecureSink::Write, SecureSink::Close, &sink)) {
    return Error::Wrap("encrypt init", rnpError(r));
  }
  OpEncrypt op;
  if (rnp_result_t r = rnp_op_encrypt_create(op.out(), pub.ffi.get(), in.get(), out.get())) {
    return Error::Wrap("encrypt init", rnpError(r));
  }
  for (auto& key : taken) {
    // The encryption subkey gpg would choose: the newest valid one, else the primary key.
    KeyHandle target;
    if (rnp_key_get_default_key(key.get(), "encrypt", RNP_KEY_SUBKEYS_ONLY, target.out()) || !target) {
      rnp_key_get_default_key(key.get(), "encrypt", 0, target.out());
    }
    if (!target) {
      return Error::Wrap("encrypt init", Error::New("no valid encryption key for " + fingerprintOf(key.get())));
    }
    if (rnp_result_t r = rnp_op_encrypt_add_recipient(op.get(), target.get())) {
      return Error::Wrap("encrypt init", Error::New("cannot encrypt to " + fingerprintOf(key.get()) + ": " +
                                                    rnp_result_to_string(r)));
    }
  }
  // AES-256 whatever the keys prefer, no compression, no AEAD (gpg 1.x cannot read it),
  // binary, unsigned, no file name or time.
  rnp_result_t r = rnp_op_encrypt_set_cipher(op.get(), "AES256");
  if (!r) r = rnp_op_encrypt_set_aead(op.get(), "None");
  if (!r) r = rnp_op_encrypt_set_compression(op.get(), "Uncompressed", 0);
  if (!r) r = rnp_op_encrypt_set_hash(op.get(), "SHA512");
  if (!r) r = rnp_op_encrypt_set_armor(op.get(), false);
  if (!r) r = rnp_op_encrypt_set_file_name(op.get(), "");
  if (!r) r = rnp_op_encrypt_set_file_mtime(op.get(), 0);
  if (r) return Error::Wrap("encrypt init", rnpError(r));
  if (rnp_result_t e = rnp_op_encrypt_execute(op.get())) {
    sink.Discard();
    return Error::Wrap("write plain text", rnpError(e));
  }
  op.reset();
  if (rnp_result_t e = rnp_output_finish(out.get())) {
    sink.Discard();
    return Error::Wrap("close encrypt writer", rnpError(e));
  }
  return sink.Take();
}

std::vector<std::string> GPGProvider::GetRecipients() {
  std::vector<std::string> out;
  Keyring pub = Keyring::Open(cache_, publicKeyring_, false);
  if (pub.failed != Stage::Ok) return out;
  for (auto& key : primaryKeys(pub.ffi.get())) out.push_back(fingerprintOf(key.get()));
  return out;
}

std::vector<RecipientInfo> GPGProvider::GetAvailableRecipients() {
  std::set<std::string> own;
  {
    Keyring sec = Keyring::Open(cache_, secretKeyring_, true);
    if (sec.failed == Stage::Ok) own = primaryFingerprints(sec.ffi.get());
  }
  std::vector<RecipientInfo> out;
  Keyring pub = Keyring::Open(cache_, publicKeyring_, false);
  if (pub.failed != Stage::Ok) return out;
  for (auto& key : primaryKeys(pub.ffi.get())) {
    RecipientInfo info;
    info.ID = keyIdOf(key.get());
    info.Name = displayName(key.get());
    info.Fingerprint = fingerprintOf(key.get());
    info.HasPrivateKey = own.count(info.Fingerprint) > 0;
    info.Created = creationOf(key.get());
    out.push_back(std::move(info));
  }
  return out;
}

Result<FileMetadata> GPGProvider::GetFileMetadata(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return Error::Sys("open", path, errno);
  auto closer = ScopeExit([f] { std::fclose(f); });

  struct PublicKey {
    std::uint64_t id;
    std::vector<std::uint64_t> subIds;
    std::string fingerprint;
    std::string name;
  };
  std::vector<PublicKey> keys;
  {
    Keyring pub = Keyring::Open(cache_, publicKeyring_, false);
    for (auto& key : primaryKeys(pub.ffi.get())) {
      PublicKey k{keyIdValue(key.get()), {}, fingerprintOf(key.get()), displayName(key.get())};
      for (auto& sub : subkeysOf(key.get())) k.subIds.push_back(keyIdValue(sub.get()));
      keys.push_back(std::move(k));
    }
  }

  std::vector<std::uint64_t> ids;
  for (const auto& p : ScanSessionKeyPackets([f](std::uint8_t* buf, std::size_t n) { return std::fread(buf, 1, n, f); })) {
    ids.push_back(p.keyId);
  }

  FileMetadata meta;
  meta.Format = "OpenPGP (Legacy)";
  meta.IsStateOfArt = false;
  meta.SecurityStatus = "Vulnerable to Future Quantum Attacks";
  for (std::uint64_t id : ids) {
    bool found = false;
    for (const auto& k : keys) {
      if (k.id == id) {
        meta.RecipientFingerprints.push_back(k.fingerprint);
        meta.Recipients.push_back(k.name + " (" + k.fingerprint + ")");
        found = true;
      } else if (std::find(k.subIds.begin(), k.subIds.end(), id) != k.subIds.end()) {
        meta.RecipientFingerprints.push_back(k.fingerprint);
        meta.Recipients.push_back(k.name + " [Sub] (" + k.fingerprint + ")");
        found = true;
      }
      if (found) break;
    }
    if (!found) {
      meta.Recipients.push_back("Unknown (" + keyIdText(id) + ")");
      meta.RecipientFingerprints.push_back(keyIdText(id));
    }
  }
  if (!ids.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < meta.Recipients.size(); ++i) {
      if (i) joined += ", ";
      joined += meta.Recipients[i];
    }
    meta.RecipientInfo = "Encrypted to " + std::to_string(ids.size()) + " Identity/ies: " + joined;
  } else {
    meta.RecipientInfo = "Symmetrically encrypted (Passphrase only)";
  }
  return meta;
}

namespace {

KeyInfo inspectKey(rnp_key_handle_t key, bool isSubkey) {
  KeyInfo info;
  info.Fingerprint = fingerprintOf(key);
  info.ID = keyIdOf(key);
  info.Created = creationOf(key);
  info.IsSubkey = isSubkey;
  info.IsStateOfArt = true;

  int alg = algorithmNumber(key);
  switch (alg) {
    case 1:
    case 2:
    case 3: {
      info.Algorithm = "RSA";
      std::uint32_t bits = 0;
      rnp_key_get_bits(key, &bits);
      info.Bits = bits;
      if (bits < 3072) {
        info.IsStateOfArt = false;
        info.SecurityReason = "Weak: " + std::to_string(bits) + " bits (RSA requires 3072+)";
      }
      break;
    }
    case 18:
      info.Algorithm = "ECDH (ECC)";
      break;
    case 19:
      info.Algorithm = "ECDSA (ECC)";
      break;
    case 22:
      info.Algorithm = "EdDSA (ECC)";
      break;
    default:
      info.Algorithm = "Legacy (" + std::to_string(alg) + ")";
      info.IsStateOfArt = false;
      info.SecurityReason = "Unsupported or legacy algorithm";
      break;
  }

  // The lifetime stated by the self-signature (primary key) or binding signature (subkey).
  std::uint32_t lifetime = 0;
  if (!rnp_key_get_expiration(key, &lifetime) && lifetime > 0) {
    info.Expires = info.Created + std::chrono::seconds(lifetime);
    if (std::chrono::system_clock::now() > info.Expires) {
      info.IsStateOfArt = false;
      if (!info.SecurityReason.empty()) info.SecurityReason += "; ";
      info.SecurityReason += "Key has expired";
    }
  }
  return info;
}

}  // namespace

Result<EncryptionReport> GPGProvider::GetEncryptionInfo() {
  std::set<std::string> secret;
  {
    Keyring sec = Keyring::Open(cache_, secretKeyring_, true);
    if (sec.failed == Stage::Open) return sec.err;
    if (sec.failed == Stage::Ok) {
      forEachKeyAndSubkey(sec.ffi.get(), [&](rnp_key_handle_t key) {
        secret.insert(fingerprintOf(key));
        return true;
      });
    }
  }
  Keyring pub = Keyring::Open(cache_, publicKeyring_, false);
  if (pub.failed != Stage::Ok) return pub.err;

  EncryptionReport report;
  report.IsStateOfArt = true;
  for (auto& key : primaryKeys(pub.ffi.get())) {
    KeyInfo info = inspectKey(key.get(), false);
    info.Identities = userIds(key.get());
    info.HasPrivateKey = secret.count(info.Fingerprint) > 0;
    if (!info.IsStateOfArt) report.IsStateOfArt = false;
    report.Keys.push_back(std::move(info));
    for (auto& sub : subkeysOf(key.get())) {
      KeyInfo s = inspectKey(sub.get(), true);
      s.HasPrivateKey = secret.count(s.Fingerprint) > 0;
      if (!s.IsStateOfArt) report.IsStateOfArt = false;
      report.Keys.push_back(std::move(s));
    }
  }
  if (report.Keys.empty()) report.IsStateOfArt = false;
  return report;
}

Error GPGProvider::DeletePublicKey(const std::string& fingerprintHex) {
  // Loaded strictly: a keyring with any key RNP cannot read is not rewritten, so that
  // nothing the user had is silently dropped.
  Keyring pub = Keyring::Open(cache_, publicKeyring_, false);
  if (pub.failed != Stage::Ok) return pub.err;
  pub.Discard();

  int dropped = 0;
  for (auto& key : primaryKeys(pub.ffi.get())) {
    if (fingerprintOf(key.get()) != fingerprintHex) continue;
    if (rnp_result_t r = rnp_key_remove(key.get(), RNP_KEY_REMOVE_PUBLIC | RNP_KEY_REMOVE_SUBKEYS)) {
      return Error::Wrap("remove key", rnpError(r));
    }
    ++dropped;
  }
  if (dropped == 0) return Error::New(kNotFound);

  SecureSink sink;
  Output out;
  if (rnp_result_t r = rnp_output_to_callback(out.out(), SecureSink::Write, SecureSink::Close, &sink)) {
    return Error::Wrap("serialize entity", rnpError(r));
  }
  if (rnp_result_t r = rnp_save_keys(pub.ffi.get(), "GPG", out.get(), RNP_LOAD_SAVE_PUBLIC_KEYS)) {
    return Error::Wrap("serialize entity", rnpError(r));
  }
  if (rnp_result_t r = rnp_output_finish(out.get())) return Error::Wrap("serialize entity", rnpError(r));
  Bytes data = sink.Take();
  return WriteAtomic(publicKeyring_, data);
}

Error GPGProvider::RemoveRecipient(const std::string& fingerprint) { return DeletePublicKey(fingerprint); }

std::size_t GPGProvider::KeptKeyrings(bool secret) const {
  std::lock_guard<std::mutex> lock(cache_->mu);
  return cache_->idle[secret ? 1 : 0].size();
}

void GPGProvider::Wipe() {
  // Drops the kept keyrings; contexts in use by running operations are dropped when they end.
  std::vector<KeyringCache::Idle> dropped[2];
  {
    std::lock_guard<std::mutex> lock(cache_->mu);
    ++cache_->generation;
    for (int i = 0; i < 2; ++i) dropped[i].swap(cache_->idle[i]);
  }
}

}  // namespace keyfern
