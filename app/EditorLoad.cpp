// SPDX-License-Identifier: GPL-3.0-or-later
#include "EditorLoad.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/AgeProtection.h"
#include "lib/FileOps.h"
#include "lib/ScopeGuard.h"
#include "lib/Security.h"

namespace keyfern::app {

namespace {

// A path in lexical normal form without a trailing separator.
std::filesystem::path cleanLexically(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return std::filesystem::path(s).lexically_normal();
}

std::string mebibytes(off_t n) { return std::to_string((n + (1 << 20) - 1) >> 20) + " MiB"; }

}  // namespace

EditorLoad::~EditorLoad() {
  Burn(decryptedData);
  BurnString(pqPwd);
  BurnString(gpgPwd);
}

bool EntryExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string LastPathElement(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsRecipientFile(const std::string& path, const std::string& vaultRoot) {
  if (vaultRoot.empty()) return false;
  const std::filesystem::path rel = cleanLexically(path).lexically_relative(cleanLexically(vaultRoot));
  if (rel.empty()) return false;
  return rel.string().rfind("recipients/", 0) == 0;
}

// Only regular files: a pipe or a device would block the reader or never end.
Result<FileHead> ReadHead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::Sys("open", path, errno);
  auto closer = ScopeExit([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error::Sys("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
  FileHead out;
  out.size = st.st_size;
  out.head.resize(1024);
  ssize_t n;
  do {
    n = ::read(fd, out.head.data(), out.head.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int e = errno;
    return Error::Sys("read", path, e);
  }
  out.head.resize(static_cast<std::size_t>(n));
  return out;
}

Error TooLarge(const std::string& path, off_t size) {
  return Error::New("open " + path + ": file too large (" + mebibytes(size) + ", at most " +
                    mebibytes(kMaxOpenSize) + " can be opened)");
}

void Evaluate(EditorLoad& load) {
  const LoadRequest& req = load.request;
  Evaluation& l = load.result;
  l.gpgEnabled = load.gpgEnabled;
  l.mode = req.mode;
  const bool readContent = req.readsContent();

  if (IsRecipientFile(req.path, load.vaultRoot) && !req.isNew) {
    if (readContent) {
      auto probe = ReadHead(req.path);
      Burn(probe.value.head);
      Result<Bytes> data = probe.err;
      if (probe && probe->size > kMaxOpenSize) data = TooLarge(req.path, probe->size);
      else if (probe) data = ReadFileBytes(req.path);
      if (data) {
        load.decryptedData = std::move(data.value);
        l.hasData = true;
      } else {
        l.loadErr = data.err;
      }
    }
    l.status = "Identity / Public Key (Plaintext)";
    l.importance = ui::Importance::Medium;
    return;
  }

  if (req.isNew) {
    const bool age = l.mode == "age";
    const ProviderPtr& p = age ? load.ap : load.gp;
    if (p && p->TestPassword(age ? load.pqPwd : load.gpgPwd)) {
      l.availableRecipients = p->GetAvailableRecipients();
      for (const RecipientInfo& r : l.availableRecipients)
        if (r.HasPrivateKey) l.currentRecipients.push_back(r.Fingerprint);
      l.matchedProvider = p;
      l.status = age ? "Encrypting with Post-Quantum (.pq)" : "Encrypting with Legacy PGP (.gpg)";
      l.importance = age ? ui::Importance::Success : ui::Importance::Danger;
    } else {
      l.status = age ? "Post-Quantum (Locked - Check PQ Pwd)" : "GnuPG (Locked or Not Configured)";
      l.importance = ui::Importance::Danger;
      l.isLocked = true;
    }
    return;
  }

  if (req.path.empty()) {
    l.importance = ui::Importance::Medium;
    return;
  }

  auto head = ReadHead(req.path);
  if (!head) {
    l.loadErr = head.err;
    l.importance = ui::Importance::Medium;
    return;
  }
  const Bytes& first = head->head;
  if (load.ap && load.ap->Identify(first)) {
    l.matchedProvider = load.ap;
    l.isLocked = !load.ap->TestPassword(load.pqPwd);
    // Labelled by what its header holds: only hybrid stanzas make it post-quantum.
    const Result<AgeProtection> read = ReadAgeProtection(req.path);
    const AgeProtection protection = read ? *read : AgeProtection::Unknown;
    l.status = AgeProtectionLabel(protection);
    l.importance = protection == AgeProtection::PostQuantum ? ui::Importance::Success : ui::Importance::Warning;
    l.canUpgrade = !l.isLocked && (protection == AgeProtection::Classical || protection == AgeProtection::Mixed);
    l.upgradeIsAge = true;
  } else if (load.gp && load.gp->Identify(first)) {
    l.matchedProvider = load.gp;
    l.status = "Legacy PGP (RSA/Legacy)";
    l.importance = ui::Importance::Danger;
    l.isLocked = !load.gp->TestPassword(load.gpgPwd);
    l.canUpgrade = load.gpgEnabled;
  } else if (req.path.size() >= 3 && req.path.compare(req.path.size() - 3, 3, ".pq") == 0) {
    l.status = "PQ File (Locked - Check PQ Pwd)";
    l.importance = ui::Importance::Danger;
    l.isLocked = true;
  } else {
    l.status = "Unknown Format";
    l.importance = ui::Importance::Medium;
  }
  Burn(head->head);
  // Said plainly, since the status alone would blame the password.
  if (head->size == 0) l.loadErr = Error::New("the file is empty");

  if (!l.matchedProvider) return;
  l.availableRecipients = l.matchedProvider->GetAvailableRecipients();
  auto meta = l.matchedProvider->GetFileMetadata(req.path);
  if (meta) {
    l.currentRecipients = meta->RecipientFingerprints;
    l.isSymmetric = meta->SecurityStatus.find("Passphrase") != std::string::npos ||
                    meta->RecipientInfo.find("Symmetric") != std::string::npos;
  }
  if (!l.isLocked && readContent && head->size > kMaxOpenSize) {
    l.loadErr = TooLarge(req.path, head->size);
  } else if (!l.isLocked && readContent) {
    auto data = l.matchedProvider->ReadEncryptedBytesFromFile(
        req.path, l.matchedProvider == load.ap ? load.pqPwd : load.gpgPwd);
    if (data) {
      load.decryptedData = std::move(data.value);
      l.hasData = true;
    } else {
      Burn(data.value);
      l.loadErr = data.err;
    }
  }
}

}  // namespace keyfern::app
