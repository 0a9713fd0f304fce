// SPDX-License-Identifier: GPL-3.0-or-later
#include "AgeProvider.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <time.h>
#include <string_view>
#include <utility>

#include "AgeProtection.h"
#include "FileOps.h"
#include "ScopeGuard.h"
#include "Security.h"
#include "age/Age.h"

namespace keyfern {

namespace {

constexpr std::string_view kContactsFolder = "recipients";
constexpr off_t kMaxContactSize = 64 * 1024;
constexpr std::string_view kContactSuffix = ".txt";
constexpr std::string_view kHintType = "keyfern";
constexpr std::string_view kHintLinePrefix = "-> keyfern";
// The age version line up to and excluding "/v1": how a passphrase-protected identity file begins.
constexpr std::string_view kProtectedPrefix = "age-encryption.org";
// Hybrid recipient strings carry the human-readable part "age1pq" and then bech32's separator
// "1". Testing the separator too keeps X25519 strings whose data happens to begin with "pq"
// (about one key in a thousand) classical.
constexpr std::string_view kHybridPrefix = "age1pq1";
constexpr std::string_view kRecipientPrefix = "age1";
constexpr int kIdentityWorkFactor = 18;
constexpr int kMaxIdentityWorkFactor = 20;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Orders strings as their lower-case forms would be ordered, without making them.
struct CaseInsensitiveLess {
  using is_transparent = void;
  static char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
  bool operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n) {
      // Equal strings are compared whole (a set's lookups end that way): identical stretches
      // are passed over eight bytes at a time.
      if (i + 8 <= n && std::memcmp(a.data() + i, b.data() + i, 8) == 0) {
        i += 8;
        continue;
      }
      const auto x = static_cast<unsigned char>(fold(a[i])), y = static_cast<unsigned char>(fold(b[i]));
      if (x != y) return x < y;
      ++i;
    }
    return a.size() < b.size();
  }
};

// How the own key of each kind is named among the recipients.
const char* ownKeyName(age::KeyType type) {
  return type == age::KeyType::Hybrid ? "PQ Hybrid Key" : "Personal Age Key";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether the text can be written as one argument of a stanza line (bytes 0x21..0x7E).
bool isStanzaArgument(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

Time toTime(const struct timespec& ts) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

Time modTime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Time{};
  return toTime(st.st_mtim);
}

std::string_view asText(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The current local time in RFC 3339 form with seconds and the zone offset ("Z" for UTC).
std::string rfc3339Now() {
  std::time_t now = std::time(nullptr);
  struct tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

// Reads a contact file whole. Only regular files: a pipe would block the reader. The buffer is
// sized from the file's status so no stale copy is left behind by growth.
bool readContact(const std::string& path, struct stat& st, Bytes& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  auto closer = ScopeExit([fd] { ::close(fd); });
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A contact is one recipient string of a few kilobytes; a large file is no contact, and
  // reading it on every listing would stall each file the user opens.
  if (st.st_size > kMaxContactSize) return false;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);  // a file that shrank meanwhile; one that grew is read as it was
  return true;
}

// The names of the ".txt" entries of a folder, sorted; none when it cannot be read.
std::vector<std::string> contactNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const struct dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (endsWith(n, kContactSuffix)) names.emplace_back(n);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What tells a file's (or a folder's) changes: any write, rename over it, or change of its
// status moves its change time; a replaced file has another inode.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtim{}, ctim{};
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
           mtim.tv_nsec == o.mtim.tv_nsec && ctim.tv_sec == o.ctim.tv_sec && ctim.tv_nsec == o.ctim.tv_nsec;
  }
};

// The status of a contact entry: of what it leads to, or of the link itself when that is dangling.
bool statEntry(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 || ::lstat(path.c_str(), &st) == 0;
}

// The same relative to the folder's descriptor, which spares the kernel the walk of the path.
bool statEntryAt(int dirFd, const std::string& name, struct stat& st) {
  return ::fstatat(dirFd, name.c_str(), &st, 0) == 0 || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A descriptor of the contacts folder (O_PATH: it reads nothing), kept while the folder's path
// leads to the same folder.
struct FolderFd {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  FolderFd() = default;
  FolderFd(FolderFd&& o) noexcept : fd(std::exchange(o.fd, -1)), dev(o.dev), ino(o.ino) {}
  FolderFd& operator=(FolderFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
      dev = o.dev;
      ino = o.ino;
    }
    return *this;
  }
  ~FolderFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Opens path unless already open on the folder whose status is st; -1 when it cannot.
  int openFor(const std::string& path, const struct stat& st) {
    if (fd >= 0 && dev == st.st_dev && ino == st.st_ino) return fd;
    reset();
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat now{};
    if (fd >= 0 && (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) reset();
    dev = st.st_dev;
    ino = st.st_ino;
    return fd;
  }
};

Stamp stampOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// File times advance in ticks of the kernel's coarse clock: a change made within the same tick
// as the one a stamp saw would leave the stamp as it was. A stamp is trusted only once its change
// time lies well behind the moment it was taken.
constexpr std::int64_t kRacyWindowNs = 50'000'000;

bool settled(const struct timespec& changed, const struct timespec& now) {
  const std::int64_t d = (static_cast<std::int64_t>(now.tv_sec) - changed.tv_sec) * 1'000'000'000 +
                         (static_cast<std::int64_t>(now.tv_nsec) - changed.tv_nsec);
  return d > kRacyWindowNs;
}

}  // namespace

struct AgeProvider::ContactCache {
  struct Entry {
    std::string fileName;
    Stamp stamp;
    bool trusted = false;  // the stamp can tell a later change
    std::optional<Contact> contact;  // a readable regular file
  };
  std::string folder;
  FolderFd folderFd;  // of folder
  Stamp folderStamp;
  bool folderTrusted = false;
  std::vector<Entry> entries;  // the ".txt" names, sorted
  std::shared_ptr<const std::vector<Contact>> list = std::make_shared<const std::vector<Contact>>();
};

AgeProvider::AgeProvider(std::string identityPath)
    : identityPath_(std::move(identityPath)), contactCache_(std::make_shared<ContactCache>()) {}

std::shared_ptr<const std::vector<AgeProvider::Contact>> AgeProvider::contacts(const std::string& root) {
  const std::string folder = root + "/" + std::string(kContactsFolder);
  std::lock_guard<std::mutex> lock(contactsMu_);
  ContactCache& cache = *contactCache_;
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);

  struct stat fst{};
  if (::stat(folder.c_str(), &fst) != 0) {
    cache = ContactCache();
    return cache.list;
  }
  const bool sameFolder = cache.folder == folder;
  if (!sameFolder) cache.folderFd.reset();
  const int dirFd = cache.folderFd.openFor(folder, fst);
  auto statName = [&](const std::string& name, struct stat& st) {
    return dirFd >= 0 ? statEntryAt(dirFd, name, st) : statEntry(folder + "/" + name, st);
  };
  const bool sameNames = sameFolder && cache.folderTrusted && cache.folderStamp == stampOf(fst);
  if (sameNames) {
    bool fresh = true;
    for (const auto& e : cache.entries) {
      struct stat st{};
      if (!e.trusted || !statName(e.fileName, st) || !(e.stamp == stampOf(st))) {
        fresh = false;
        break;
      }
    }
    if (fresh) return cache.list;
  }

  std::vector<std::string> names;
  if (sameNames) {
    for (const auto& e : cache.entries) names.push_back(e.fileName);
  } else {
    names = contactNames(folder);
  }
  std::vector<ContactCache::Entry> entries;
  entries.reserve(names.size());
  auto list = std::make_shared<std::vector<Contact>>();
  std::size_t old = 0;
  for (std::string& n : names) {
    ContactCache::Entry e;
    e.fileName = std::move(n);
    const std::string path = folder + "/" + e.fileName;
    while (sameFolder && old < cache.entries.size() && cache.entries[old].fileName < e.fileName) ++old;
    const ContactCache::Entry* before =
        sameFolder && old < cache.entries.size() && cache.entries[old].fileName == e.fileName ? &cache.entries[old] : nullptr;
    struct stat st{};
    if (before && before->trusted && statName(e.fileName, st) && before->stamp == stampOf(st)) {
      e = *before;
    } else {
      Bytes content;
      auto wipe = ScopeExit([&] { Burn(content); });
      st = {};
      const bool read = readContact(path, st, content);
      if (read || statEntry(path, st)) {
        e.stamp = stampOf(st);
        e.trusted = settled(st.st_ctim, now);
      }
      if (read) {
        Contact c;
        c.name = e.fileName.substr(0, e.fileName.size() - kContactSuffix.size());
        c.path = path;
        c.modified = toTime(st.st_mtim);
        c.trimmed = std::string(trim(asText(content)));
        e.contact = std::move(c);
      }
    }
    if (e.contact) list->push_back(*e.contact);
    entries.push_back(std::move(e));
  }
  cache.folder = folder;
  cache.folderStamp = stampOf(fst);
  cache.folderTrusted = settled(fst.st_ctim, now);
  cache.entries = std::move(entries);
  cache.list = std::move(list);
  return cache.list;
}

// ---- keyfernRecipientHint ----

Result<std::vector<age::Stanza>> keyfernRecipientHint::Wrap(const age::SecretBytes&) const {
  age::Stanza s;
  s.type = std::string(kHintType);
  s.args = fingerprints;
  s.body = {'v', '1'};
  return std::vector<age::Stanza>{std::move(s)};
}

std::vector<std::string> keyfernRecipientHint::Labels() const {
  if (isPQ) return {"postquantum"};
  return {};
}

// ---- construction ----

namespace {
// The cause NewAgeProvider gives when the passphrase stanza does not open.
const char* const kWrongPassphrase = "wrong passphrase";
}  // namespace

bool IsWrongPassphrase(const Error& err) {
  for (Error e = err; e; e = e.Cause())
    if (e.Message() == kWrongPassphrase) return true;
  return false;
}

Result<std::shared_ptr<AgeProvider>> NewAgeProvider(const std::string& identityPath, const std::string& passphrase) {
  if (identityPath.empty()) return Error::New("identity path is empty");

  struct stat st{};
  if (::stat(identityPath.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) return Error::InsecurePerms(identityPath);

  Result<Bytes> data = ReadFileBytes(identityPath);
  auto wipeData = ScopeExit([&] { Burn(data.value); });
  if (!data) return Error::Wrap("read identity file", data.err);

  Bytes plain;  // the decrypted identity file of the protected form
  auto wipePlain = ScopeExit([&] { Burn(plain); });
  Result<std::vector<std::shared_ptr<age::KeyIdentity>>> ids;
  if (data->size() >= kProtectedPrefix.size() && startsWith(asText(*data), kProtectedPrefix)) {
    if (passphrase.empty()) return Error::New("passphrase required to unlock identity file");
    Result<std::shared_ptr<age::ScryptIdentity>> pass = age::ScryptIdentity::New(passphrase);
    if (!pass) return Error::Wrap("failed to initialize decryption", pass.err);
    if (Error e = (*pass)->SetMaxWorkFactor(kMaxIdentityWorkFactor)) return Error::Wrap("failed to initialize decryption", e);
    age::MemoryReader in(data->data(), data->size());
    age::Failure failure = age::Failure::None;
    auto dec = age::Decryptor::New(in, {*pass}, &failure);
    // The passphrase stanza opens only with the right passphrase: no match means a wrong one.
    if (!dec && failure == age::Failure::NoMatch)
      return Error::Wrap("failed to initialize decryption", Error::New(kWrongPassphrase));
    if (!dec) return Error::Wrap("failed to initialize decryption", dec.err);
    age::MemoryWriter sink(plain);
    std::uint8_t buf[4096];
    auto wipeBuf = ScopeExit([&] { Burn(buf, sizeof buf); });
    for (;;) {
      Result<std::size_t> n = (*dec)->Read(buf, sizeof buf);
      if (!n) return Error::New("incorrect Master Password or corrupt file");
      if (*n == 0) break;
      if (sink.Write(buf, *n)) return Error::New("incorrect Master Password or corrupt file");
    }
    ids = age::IdentityFile::Parse(asText(plain));
    if (!ids) return Error::New("incorrect Master Password or corrupt file");
  } else {
    ids = age::IdentityFile::Parse(asText(*data));
    if (!ids) return Error::Wrap("parse identities", ids.err);
  }
  if (ids->empty()) return Error::New("no identities found in file");

  auto keys = std::make_shared<AgeProvider::Keys>();
  for (const auto& id : *ids) {
    std::shared_ptr<age::KeyRecipient> r = id->Recipient();
    if (!r) return Error::New("parse identities: cannot derive the recipient of an identity");
    keys->identities.push_back(id);
    keys->recipientStrings.push_back(r->String());
    keys->recipients.push_back(std::move(r));
  }
  std::shared_ptr<AgeProvider> p(new AgeProvider(identityPath));
  p->keys_ = std::move(keys);
  return p;
}

// ---- shared state ----

std::shared_ptr<const AgeProvider::Keys> AgeProvider::keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (keys_) return keys_;
  static const auto empty = std::make_shared<const Keys>();
  return empty;
}

std::string AgeProvider::vaultRoot() const {
  std::shared_ptr<const std::string> root;
  {
    std::lock_guard<std::mutex> lock(mu_);
    root = vaultRoot_;
  }
  return root ? *root : std::string();
}

void AgeProvider::SetVaultRoot(const std::string& root) {
  auto fresh = std::make_shared<const std::string>(root);
  std::lock_guard<std::mutex> lock(mu_);
  vaultRoot_.swap(fresh);
}

void AgeProvider::Wipe() {
  std::shared_ptr<const Keys> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old.swap(keys_);
  }
  // The identities die (and wipe their keys) here, or with the last reader still using them.
}

// ---- identification and keys ----

bool AgeProvider::Identify(const Bytes& data) {
  return data.size() >= age::kVersionLine.size() && startsWith(asText(data), age::kVersionLine);
}

bool AgeProvider::TestPassword(const std::string&) { return !keys()->identities.empty(); }

std::vector<std::string> AgeProvider::GetRecipients() {
  return keys()->recipientStrings;
}

template <typename Own, typename Other>
void AgeProvider::forEachRecipient(const Keys& k, Own&& own, Other&& contact) {
  for (std::size_t i = 0; i < k.recipients.size(); ++i) own(i);
  const std::string root = vaultRoot();
  if (root.empty()) return;
  // Held for the loop: another thread may replace the cache's list meanwhile.
  const auto listed = contacts(root);
  for (const Contact& c : *listed)
    if (startsWith(c.trimmed, kRecipientPrefix)) contact(c);
}

std::vector<RecipientInfo> AgeProvider::GetAvailableRecipients() {
  std::vector<RecipientInfo> out;
  const Time created = modTime(identityPath_);
  const auto k = keys();
  forEachRecipient(
      *k,
      [&](std::size_t i) {
        RecipientInfo info;
        info.ID = k->recipients[i]->Type() == age::KeyType::Hybrid ? "ML-KEM" : "X25519";
        info.Name = ownKeyName(k->recipients[i]->Type());
        info.Fingerprint = k->recipientStrings[i];
        info.HasPrivateKey = true;
        info.Created = created;
        out.push_back(std::move(info));
      },
      [&](const Contact& c) {
        RecipientInfo info;
        info.ID = "External";
        info.Name = c.name;
        info.Fingerprint = c.trimmed;
        info.HasPrivateKey = false;
        info.Created = c.modified;
        out.push_back(std::move(info));
      });
  return out;
}

Result<EncryptionReport> AgeProvider::GetEncryptionInfo() {
  EncryptionReport report;
  report.IsStateOfArt = true;
  const auto k = keys();
  for (const auto& id : k->identities) {
    KeyInfo info;
    info.HasPrivateKey = true;
    if (id->Type() == age::KeyType::Hybrid) {
      info.Algorithm = "Post-Quantum Hybrid (ML-KEM-768 + X25519)";
      info.ID = "PQ Identity";
      info.IsStateOfArt = true;
    } else {
      info.Algorithm = "X25519 (Classical)";
      info.ID = "X25519 Identity";
      info.IsStateOfArt = false;
      info.SecurityReason = "Not Post-Quantum resistant.";
      report.IsStateOfArt = false;
    }
    report.Keys.push_back(std::move(info));
  }
  if (k->identities.empty()) report.IsStateOfArt = false;
  return report;
}

Error AgeProvider::DeletePublicKey(const std::string&) {
  return Error::New("manual key deletion is not supported for age identities yet");
}

// ---- contacts ----

Error AgeProvider::AddRecipient(const std::string& name, const std::string& fingerprint) {
  const std::string root = vaultRoot();
  if (root.empty()) return Error::New("no vault root loaded");
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    return Error::New("invalid characters in recipient name");
  // Without separators the last path element is the name itself.
  if (name.empty() || name == "." || name == "..") return Error::New("invalid recipient name");

  const std::string folder = root + "/" + std::string(kContactsFolder);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    int e = errno;
    struct stat st{};
    if (e != EEXIST || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error::Sys("mkdir", folder, e);
  }
  return WriteAtomic(folder + "/" + name + std::string(kContactSuffix), ToBytes(fingerprint));
}

Error AgeProvider::RemoveRecipient(const std::string& fingerprint) {
  const std::string root = vaultRoot();
  if (root.empty()) return Error::New("no vault root loaded");
  std::string match;
  const auto listed = contacts(root);
  for (const Contact& c : *listed) {
    if (c.trimmed != fingerprint) continue;
    match = c.path;
    break;
  }
  if (match.empty()) return Error::New("recipient key not found in vault");
  if (::unlink(match.c_str()) != 0) return Error::Sys("remove", match, errno);
  return Error();
}

// ---- encryption ----

Result<Bytes> AgeProvider::EncryptFor(const Bytes& plainText, const std::vector<std::string>& recipientFingerprints) {
  std::vector<std::string> wanted = recipientFingerprints.empty() ? GetRecipients() : recipientFingerprints;
  if (wanted.empty()) return Error::New("no recipients configured or selected");

  std::vector<std::string> hint;
  std::vector<std::shared_ptr<age::Recipient>> targets;
  bool pq = false;
  bool classical = false;
  for (const std::string& entry : wanted) {
    std::string s = lower(trim(entry));
    if (s.empty()) continue;
    // An entry that cannot stand as a stanza argument (inner blanks, control bytes) would
    // corrupt the header for every reader; it is left out of the hint.
    if (isStanzaArgument(s)) hint.push_back(s);
    if (startsWith(s, kHybridPrefix)) {
      pq = true;
      if (auto r = age::KeyRecipient::Parse(s); r && (*r)->Type() == age::KeyType::Hybrid) targets.push_back(*r);
    } else if (startsWith(s, kRecipientPrefix)) {
      classical = true;
      if (auto r = age::KeyRecipient::Parse(s); r && (*r)->Type() == age::KeyType::X25519) targets.push_back(*r);
    }
  }
  if (pq && classical) return Error::New("cannot mix Post-Quantum and Classical recipients");
  if (targets.empty()) return Error::New("failed to parse any valid age recipients");
  targets.push_back(std::make_shared<keyfernRecipientHint>(std::move(hint), pq));
  return age::Encrypt(plainText.data(), plainText.size(), targets);
}

Result<Bytes> AgeProvider::Decrypt(const std::string&, const Bytes& encryptedData) {
  const auto k = keys();
  if (k->identities.empty()) return Error::New("no identities available");
  return age::Decrypt(encryptedData.data(), encryptedData.size(), age::AsIdentities(k->identities));
}

// ---- metadata ----

Result<FileMetadata> AgeProvider::GetFileMetadata(const std::string& path) {
  Result<age::Header> header = age::Header::ReadFile(path);
  if (!header) return header.err;

  FileMetadata meta;
  meta.Format = "Age (v1)";
  meta.IsStateOfArt = false;

  // Recipient strings are compared without regard to case. Hybrid ones run to about 2,000
  // characters, so they are neither copied nor lowered: the views point into the header and
  // the key snapshot, both held until the end.
  std::set<std::string_view, CaseInsensitiveLess> known;
  for (const age::Stanza& s : header->stanzas)
    if (startsWith(s.type, kHintType))  // the hint's line begins "-> keyfern"
      known.insert(s.args.begin(), s.args.end());

  const auto k = keys();
  for (std::size_t i = 0; i < k->identities.size(); ++i) {
    const std::string_view own = k->recipientStrings[i];
    // Already named by the hint: unwrapping could add nothing (and costs a decapsulation).
    if (known.count(own)) continue;
    if (age::UnwrapFileKey(*header, k->identities[i])) known.insert(own);
  }

  // The recipients GetAvailableRecipients lists, in its order, without building its records.
  auto add = [&](const std::string& name, const std::string& fingerprint) {
    if (known.count(fingerprint) == 0) return;
    meta.Recipients.push_back(name);
    meta.RecipientFingerprints.push_back(fingerprint);
  };
  forEachRecipient(
      *k, [&](std::size_t i) { add(ownKeyName(k->recipients[i]->Type()), k->recipientStrings[i]); },
      [&](const Contact& c) { add(c.name, c.trimmed); });

  // Judged by the stanza types, not by searching the text: a mix of hybrid and classical
  // stanzas opens with the classical key alone, so it is not post-quantum.
  const AgeProtection protection = ClassifyAgeHeader(*header);
  const bool scrypt = protection == AgeProtection::Passphrase;
  switch (protection) {
    case AgeProtection::PostQuantum:
      meta.SecurityStatus = "Post-Quantum Protected (ML-KEM-768)";
      meta.IsStateOfArt = true;
      break;
    case AgeProtection::Mixed:
      meta.SecurityStatus = "Mixed Classical and Post-Quantum (Not Post-Quantum)";
      break;
    case AgeProtection::Classical:
      meta.SecurityStatus = "Classical Secure (X25519)";
      break;
    case AgeProtection::Passphrase:
      meta.SecurityStatus = "Passphrase Protected (Scrypt)";
      meta.RecipientInfo = "Symmetric (Scrypt)";
      break;
    case AgeProtection::Unknown:
      meta.SecurityStatus = "Unknown Age Recipient";
      break;
  }
  if (!scrypt) {
    meta.RecipientInfo = meta.RecipientFingerprints.empty()
                             ? "Anonymous Recipients"
                             : "Encrypted for " + std::to_string(meta.RecipientFingerprints.size()) + " Recipients";
  }
  return meta;
}

// ---- identity generation ----

Error GeneratePQIdentity(const std::string& path, const std::string& passphrase) {
  Result<std::shared_ptr<age::KeyIdentity>> id = age::KeyIdentity::Generate(age::KeyType::Hybrid);
  if (!id) return id.err;
  std::string secret = (*id)->String();
  auto wipeSecret = ScopeExit([&] { BurnString(secret); });
  const std::string header = "# Created: " + rfc3339Now() + "\n# Recipient: " + (*id)->Recipient()->String() + "\n";

  // Built in place with its final size, so no reallocation leaves a copy of the key behind.
  Bytes plain;
  auto wipePlain = ScopeExit([&] { Burn(plain); });
  plain.reserve(header.size() + secret.size() + 1);
  plain.insert(plain.end(), header.begin(), header.end());
  plain.insert(plain.end(), secret.begin(), secret.end());
  plain.push_back('\n');

  Bytes content;
  auto wipeContent = ScopeExit([&] { Burn(content); });
  if (passphrase.empty()) {
    content = plain;
  } else {
    Result<std::shared_ptr<age::ScryptRecipient>> r = age::ScryptRecipient::New(passphrase);
    if (!r) return r.err;
    if (Error e = (*r)->SetWorkFactor(kIdentityWorkFactor)) return e;
    age::MemoryWriter sink(content);
    Result<std::unique_ptr<age::Encryptor>> enc = age::Encryptor::New(sink, {*r});
    if (!enc) return enc.err;
    if (Error e = (*enc)->Write(plain.data(), plain.size())) return e;
    if (Error e = (*enc)->Close()) return e;
  }
  return WriteAtomic(path, content);
}

}  // namespace keyfern
