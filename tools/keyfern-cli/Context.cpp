// SPDX-License-Identifier: GPL-3.0-or-later
#ifdef KEYFERN_CLI_QUICK
#include "IniSettings.h"
#else
#include <QSettings>
#include <QString>

#include "ui/Preferences.h"
#endif

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "Cli.h"
#include "Terminal.h"
#include "lib/AccessControl.h"
#include "lib/FileOps.h"
#include "lib/ScopeGuard.h"
#include "lib/Security.h"
#include "lib/TreeData.h"

namespace keyfern::cli {

namespace {

// The window's application identifier and name, which key its preference store.
constexpr const char* kAppID = "org.keyfern.Keyfern";
constexpr const char* kAppName = "keyfern";

bool endsWith(const std::string& s, const std::string& e) {
  return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// Whether p equals root or lies below it, whole elements compared.
bool inside(const std::string& root, const std::string& p) {
  if (p == root) return true;
  const std::string prefix = root == "/" ? root : root + "/";
  return p.compare(0, prefix.size(), prefix) == 0;
}

// The canonical form of the longest part of p that exists, with the rest appended.
std::string realPrefix(const std::string& p) {
  std::string head = p, tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf)) {
      std::string r = buf;
      if (!tail.empty()) r += (r == "/" ? "" : "/") + tail;
      return r;
    }
    const auto slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return p;
    const std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool isProtectedIdentity(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char head[18];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n == 18 && std::memcmp(head, "age-encryption.org", 18) == 0;
}

}  // namespace

#ifdef KEYFERN_CLI_QUICK
// The quick program reads the settings file itself and hands the run over whenever the
// file holds a form it does not decode, or a setting must be written.
struct Context::Settings {
  std::optional<IniGeneral> ini;
};
#else
struct Context::Settings {
  std::unique_ptr<ui::Preferences> prefs;
};
#endif

Context::Context(Options opts) : opts_(std::move(opts)), settings_(std::make_unique<Settings>()) {
  human_ = ::isatty(STDOUT_FILENO) == 1;
}

Context::~Context() {
  BurnString(gpgPassword_);
  BurnString(agePassword_);
}

#ifdef KEYFERN_CLI_QUICK

std::string Context::SettingsFile() const {
  // Where QSettings keeps the window's native settings on Linux.
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    if (x[0] != '/') HandOver();
    base = x;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::string(home) + "/.config";
  } else {
    HandOver();
  }
  return base + "/" + kAppID + "/" + kAppName + ".conf";
}

std::string Context::Pref(const char* key, const std::string& fallback) const {
  if (!settings_->ini) {
    // No file reads as no settings, as QSettings has it; any other failure is the full
    // program's to report.
    std::string text;
    const int fd = ::open(SettingsFile().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno != ENOENT) HandOver();
    if (fd >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) HandOver();
        text.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
    settings_->ini = ParseIniGeneral(text);
    if (settings_->ini->unsure) HandOver();
  }
  const auto it = settings_->ini->values.find(key);
  if (it == settings_->ini->values.end()) return fallback;
  if (!it->second) HandOver();
  return *it->second;
}

bool Context::PrefBool(const char* key, bool fallback) const {
  (void)Pref(key);  // reads the file, or hands over
  const auto it = settings_->ini->values.find(key);
  if (it == settings_->ini->values.end()) return fallback;
  std::string v = *it->second;
  for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return fallback;
}

Error Context::SetPref(const char*, const std::string&) { HandOver(); }

Error Context::BumpPrefTrigger() { HandOver(); }

#else

std::string Context::SettingsFile() const {
  return QSettings(QSettings::NativeFormat, QSettings::UserScope, kAppID, kAppName).fileName().toStdString();
}

std::string Context::Pref(const char* key, const std::string& fallback) const {
  if (!settings_->prefs) settings_->prefs = std::make_unique<ui::Preferences>(QString::fromStdString(SettingsFile()));
  return settings_->prefs->String(key, QString::fromStdString(fallback)).toStdString();
}

bool Context::PrefBool(const char* key, bool fallback) const {
  if (!settings_->prefs) settings_->prefs = std::make_unique<ui::Preferences>(QString::fromStdString(SettingsFile()));
  return settings_->prefs->Bool(key, fallback);
}

Error Context::SetPref(const char* key, const std::string& value) {
  (void)Pref(key);
  settings_->prefs->SetString(key, QString::fromStdString(value));
  QSettings check(QString::fromStdString(SettingsFile()), QSettings::IniFormat);
  if (check.status() != QSettings::NoError) return Error::New("cannot write the settings file " + SettingsFile());
  return {};
}

Error Context::BumpPrefTrigger() {
  (void)Pref("pref_trigger");
  settings_->prefs->SetInt("pref_trigger", settings_->prefs->Int("pref_trigger", 0) + 1);
  return {};
}

#endif

Failure Context::Root(std::string* root) {
  if (!root_.empty()) {
    *root = root_;
    return {};
  }
  std::string r;
  std::string from;
  if (opts_.vault) {
    r = *opts_.vault;
    from = "--vault";
  } else if (const char* e = std::getenv("KEYFERN_VAULT"); e && *e) {
    r = e;
    from = "KEYFERN_VAULT";
  } else {
    r = Pref("LastDirectoryLoaded");
    from = "the settings";
  }
  if (r.empty())
    return Fail(kNotReady, "no vault: open one in the window, or give --vault DIR or KEYFERN_VAULT");
  char buf[PATH_MAX];
  if (!::realpath(r.c_str(), buf)) return Fail(kNotReady, "vault " + r + " (from " + from + "): " + std::strerror(errno));
  struct stat st{};
  if (::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(kNotReady, "vault " + r + " (from " + from + ") is not a folder");
  root_ = buf;
  *root = root_;
  return {};
}

std::optional<std::string> Context::NamedVault() const {
  if (opts_.vault) return opts_.vault;
  if (const char* e = std::getenv("KEYFERN_VAULT"); e && *e) return std::string(e);
  return std::nullopt;
}

std::string Context::Relative(const std::string& abs) const {
  if (abs == root_) return ".";
  return abs.size() > root_.size() ? abs.substr(root_.size() + (root_ == "/" ? 0 : 1)) : abs;
}

Failure Context::Resolve(const std::string& arg, std::string* abs, std::string* rel) {
  std::string root;
  if (Failure f = Root(&root)) return f;
  if (arg.empty()) return Fail(kBadInput, "empty path");
  if (arg.find('\0') != std::string::npos) return Fail(kBadInput, "invalid path");
  const std::string joined = arg[0] == '/' ? arg : root + "/" + arg;
  std::string clean = CleanPath(joined);
  if (!inside(root, clean)) return Fail(kBadInput, "path is outside the vault: " + arg);
  // A link inside the vault may lead out of it; judge by where it really goes.
  if (!inside(root, realPrefix(clean))) return Fail(kBadInput, "path leads outside the vault: " + arg);
  *abs = clean;
  *rel = Relative(clean);
  return {};
}

Failure Context::FindSecret(const std::string& arg, Secret* out) {
  std::string abs, rel;
  if (Failure f = Resolve(arg, &abs, &rel)) return f;
  struct stat st{};
  if (::stat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return Fail(kBadInput, "is a folder, not a secret: " + arg);
  for (const char* ext : {"", ".pq", ".gpg"}) {
    const std::string p = abs + ext;
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string a2, r2;
    if (Failure f = Resolve(p, &a2, &r2)) return f;
    if (::stat(p.c_str(), &st) != 0) return Fail(kBadInput, "broken link: " + Relative(p));
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) return Fail(kBadInput, "not a regular file: " + Relative(p));
    out->path = p;
    out->rel = Relative(p);
    return {};
  }
  return Fail(kBadInput, "no such secret: " + arg);
}

Failure Context::Writable(const std::string& rel, const std::string& arg) const {
  if (rel == ".") return Fail(kBadInput, "the vault root is not a secret");
  if (InTrash(rel)) return Fail(kBadInput, "the trash is kept by keyfern; restore items in the window: " + arg);
  if (InContacts(rel)) return Fail(kBadInput, "contacts are kept with 'keyfern-cli contacts add': " + arg);
  return {};
}

Failure Context::ReadSecretLine(const std::string& prompt, std::string* out) {
  if (opts_.passphraseFd >= 0) {
    std::string line;
    line.reserve(1024);
    char ch;
    bool any = false;
    for (;;) {
      const ssize_t r = ::read(opts_.passphraseFd, &ch, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      any = true;
      if (ch == '\n') break;
      line.push_back(ch);
    }
    ch = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!any) return Fail(kNotReady, "no passphrase left on --passphrase-fd " + std::to_string(opts_.passphraseFd));
    *out = std::move(line);
    return {};
  }
  auto r = ReadPassphrase(prompt);
  if (!r) return Fail(kNotReady, r.err);
  *out = std::move(r.value);
  return {};
}

Failure Context::Age(std::shared_ptr<AgeProvider>* out) {
  if (age_) {
    *out = age_;
    return {};
  }
  const std::string path = opts_.identity ? *opts_.identity : Pref("AgeIdentityPath");
  if (path.empty())
    return Fail(kNotReady, "no age identity: create one with 'keyfern-cli init' or give --identity FILE");
  if (isProtectedIdentity(path)) {
    if (Failure f = ReadSecretLine("Passphrase for " + path + ":", &agePassword_)) return f;
  }
  auto ap = NewAgeProvider(path, agePassword_);
  BurnString(agePassword_);
  if (!ap) {
    if (ap.err.Is(ErrorKind::InsecurePerms))
      return Fail(kNotReady, ap.err.Message() + " (others may read it; chmod 600 it)");
    return Fail(kNotReady, "identity " + path + ": " + ap.err.Message());
  }
  std::string root;
  if (!Root(&root)) ap.value->SetVaultRoot(root);
  age_ = ap.value;
  *out = age_;
  return {};
}

Failure Context::GPG(std::shared_ptr<GPGProvider>* out) {
#ifdef KEYFERN_CLI_QUICK
  (void)out;
  HandOver();
#else
  if (gpg_) {
    *out = gpg_;
    return {};
  }
  std::string dir;
  if (opts_.gnupg) {
    dir = *opts_.gnupg;
  } else {
    if (!PrefBool("GPGEnabled", true)) return Fail(kNotReady, "legacy OpenPGP support is switched off in the settings");
    dir = Pref("GnuPGPath");
  }
  if (dir.empty()) return Fail(kNotReady, "no GnuPG folder: choose one in the window's settings or give --gnupg DIR");
  auto gp = NewGPGProvider(dir + "/secring.gpg", dir + "/pubring.gpg");
  if (!gp) {
    if (gp.err.Is(ErrorKind::InsecurePerms))
      return Fail(kNotReady, gp.err.Message() + " (others may read it; chmod 600 it)");
    return Fail(kNotReady, gp.err);
  }
  gpg_ = gp.value;
  *out = gpg_;
  return {};
#endif
}

Failure Context::GPGPassword(std::string** out) {
  std::shared_ptr<GPGProvider> gp;
  if (Failure f = GPG(&gp)) return f;
  if (!gpgUnlocked_) {
    if (!gp->TestPassword("")) {
      if (Failure f = ReadSecretLine("GnuPG passphrase:", &gpgPassword_)) return f;
      if (!gp->TestPassword(gpgPassword_)) {
        BurnString(gpgPassword_);
        return Fail(kNotReady, "incorrect GnuPG passphrase");
      }
    }
    gpgUnlocked_ = true;
  }
  *out = &gpgPassword_;
  return {};
}

Failure Context::Probe(const Secret& s, Format* format) {
  const int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(kFailed, Error::Sys("open", s.rel, errno));
  auto closer = ScopeExit([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kBadInput, "not a regular file: " + s.rel);
  if (st.st_size == 0) return Fail(kFailed, s.rel + ": the file is empty");
  if (st.st_size > kMaxSecretSize)
    return Fail(kBadInput, s.rel + ": file too large (" + std::to_string((st.st_size + (1 << 20) - 1) >> 20) +
                               " MiB, at most 16 MiB can be opened)");
  std::uint8_t head[32];
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(kFailed, Error::Sys("read", s.rel, errno));
  static constexpr char kAge[] = "age-encryption.org/v1\n";
  if (n >= 22 && std::memcmp(head, kAge, 22) == 0) *format = Format::Age;
  else if (n > 0 && ((head[0] & 0x80) || (n >= 14 && std::memcmp(head, "-----BEGIN PGP", 14) == 0)))
    *format = Format::OpenPGP;
  else *format = Format::Unknown;
  return {};
}

Failure Context::ProviderFor(const Secret& s, ProviderPtr* out, std::string** password) {
  Format format;
  if (Failure f = Probe(s, &format)) return f;
  static std::string none;
  if (format == Format::Age) {
    std::shared_ptr<AgeProvider> ap;
    if (Failure f = Age(&ap)) return f;
    *out = ap;
    *password = &none;
    return {};
  }
  if (format == Format::OpenPGP) {
    std::shared_ptr<GPGProvider> gp;
    if (Failure f = GPG(&gp)) return f;
    if (Failure f = GPGPassword(password)) return f;
    *out = gp;
    return {};
  }
  if (endsWith(s.path, ".pq") || endsWith(s.path, ".gpg"))
    return Fail(kFailed, s.rel + ": damaged file (neither age nor OpenPGP)");
  return Fail(kBadInput, s.rel + ": not an encrypted secret (unknown format)");
}

Failure Context::Decrypt(const Secret& s, Bytes* plain) {
  ProviderPtr p;
  std::string* password = nullptr;
  if (Failure f = ProviderFor(s, &p, &password)) return f;
  auto r = p->ReadEncryptedBytesFromFile(s.path, *password);
  if (!r) {
    Burn(r.value);
    return Fail(kFailed, s.rel + ": " + r.err.Message());
  }
  *plain = std::move(r.value);
  return {};
}

Failure Context::Commit(const std::string& abs, const Bytes& plain, const ProviderPtr& provider,
                        const std::vector<std::string>& recipients, std::string* finalPath) {
  std::string root;
  if (Failure f = Root(&root)) return f;
  // The previous version goes to the trash as a copy; the file stays in place until the
  // atomic write replaces it.
  std::string trashCopy;
  struct stat st{};
  if (::lstat(abs.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto copied = CopyToTrash(root, abs);
    if (!copied) {
      (void)::rmdir((root + "/.trash").c_str());  // only when this left it empty
      return Fail(kFailed, "keeping the previous version in the trash: " + copied.err.Message());
    }
    trashCopy = copied.value;
  }
  const bool isAge = std::dynamic_pointer_cast<AgeProvider>(provider) != nullptr;
  const std::string target = WithEnding(abs, isAge ? ".pq" : ".gpg");
  if (Error err = provider->WriteEncryptedBytesToFilePath(target, plain, recipients)) {
    if (!trashCopy.empty()) (void)DiscardTrashCopy(trashCopy);
    (void)::rmdir((root + "/.trash").c_str());  // only when this left it empty
    return Fail(kFailed, Relative(target) + ": " + err.Message());
  }
  *finalPath = target;
  return {};
}

Failure Context::Save(const std::string& abs, bool exists, const Bytes& plain, std::string* finalPath) {
  ProviderPtr provider;
  std::vector<std::string> recipients;
  std::vector<RecipientInfo> offered;
  if (exists) {
    // The file keeps its format and its recipients, as a save in the window does.
    Secret s{abs, Relative(abs)};
    std::string* password = nullptr;
    if (Failure f = ProviderFor(s, &provider, &password)) return f;
    auto meta = provider->GetFileMetadata(abs);
    if (!meta) return Fail(kFailed, s.rel + ": " + meta.err.Message());
    recipients = meta->RecipientFingerprints;
    offered = provider->GetAvailableRecipients();
    bool own = false;
    for (const RecipientInfo& r : offered)
      for (const std::string& f : recipients)
        if (r.HasPrivateKey && SameFingerprint(r.Fingerprint, f)) own = true;
    if (!own)
      return Fail(kBadInput, s.rel + ": none of your own keys is a recipient, so you could not open it again; "
                                     "nothing was written");
  } else {
    // A new file: the provider for new files and the user's own keys, as the window ticks them.
    if (Pref("EncryptionMode", "age") == "gpg" && (opts_.gnupg || PrefBool("GPGEnabled", true))) {
      std::shared_ptr<GPGProvider> gp;
      if (Failure f = GPG(&gp)) return f;
      std::string* pw = nullptr;
      if (Failure f = GPGPassword(&pw)) return f;
      provider = gp;
    } else {
      std::shared_ptr<AgeProvider> ap;
      if (Failure f = Age(&ap)) return f;
      provider = ap;
    }
    // The name the file gets may already be taken ("list.txt" becomes "list.pq").
    const bool isAge = std::dynamic_pointer_cast<AgeProvider>(provider) != nullptr;
    const std::string target = WithEnding(abs, isAge ? ".pq" : ".gpg");
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0)
      return Fail(kBadInput, "already exists: " + Relative(target) + " (use --force to replace it)");
    for (const RecipientInfo& r : provider->GetAvailableRecipients())
      if (r.HasPrivateKey) recipients.push_back(r.Fingerprint);
    if (recipients.empty()) return Fail(kNotReady, "no own key to encrypt to");
  }
  return Commit(abs, plain, provider, recipients, finalPath);
}

Failure Context::MakeParents(const std::string& abs) {
  const std::string parent = abs.substr(0, abs.rfind('/'));
  std::size_t pos = root_.size();
  while (pos < parent.size()) {
    pos = parent.find('/', pos + 1);
    if (pos == std::string::npos) pos = parent.size();
    const std::string at = parent.substr(0, pos);
    struct stat st{};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(kBadInput, "not a folder: " + Relative(at));
      continue;
    }
    if (::mkdir(at.c_str(), 0700) != 0) return Fail(kFailed, Error::Sys("mkdir", Relative(at), errno));
  }
  return {};
}

std::string WithEnding(const std::string& path, const std::string& ending) {
  if (endsWith(path, ending)) return path;
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExt ? path.substr(0, dot) : path) + ending;
}

bool InTrash(const std::string& rel) { return rel == ".trash" || rel.rfind(".trash/", 0) == 0; }
bool InContacts(const std::string& rel) { return rel == "recipients" || rel.rfind("recipients/", 0) == 0; }

void Out(const std::string& s) { (void)WriteAll(STDOUT_FILENO, s.data(), s.size()); }

void Note(const std::string& s) {
  if (::isatty(STDERR_FILENO) == 1) std::fprintf(stderr, "%s\n", s.c_str());
}

std::vector<std::pair<std::size_t, std::size_t>> Lines(const Bytes& b) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\n') {
      std::size_t end = i;
      if (end > start && b[end - 1] == '\r') --end;
      out.emplace_back(start, end);
      start = i + 1;
    }
  }
  if (start < b.size()) out.emplace_back(start, b.size());
  return out;
}

std::string CompanionProgram(const char* name) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = 0;
  std::string dir(self);
  dir.resize(dir.rfind('/'));
  for (const std::string& p : {dir + "/" + name, dir + "/../libexec/keyfern/" + name})
    if (::access(p.c_str(), X_OK) == 0) return p;
  return {};
}

namespace {
char** keptArguments = nullptr;
}

void KeepArguments(char** argv) { keptArguments = argv; }

void WipeArgument(const std::string& value) {
  if (!keptArguments || value.empty()) return;
  for (char** a = keptArguments; *a; ++a) {
    const std::size_t n = std::strlen(*a);
    if ((n == value.size() && value == *a) ||
        (n > value.size() && (*a)[n - value.size() - 1] == '=' && value == *a + (n - value.size())))
      Burn(*a, n);
  }
}

void HandOver() {
  const std::string full = CompanionProgram("keyfern-cli-full");
  std::fflush(nullptr);
  if (!full.empty() && keptArguments) ::execv(full.c_str(), keptArguments);
  std::exit(Report(Fail(kNotReady, full.empty() ? "keyfern-cli-full is not installed beside keyfern-cli"
                                                : Error::Sys("exec", full, errno).Message())));
}

bool WriteAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace keyfern::cli
