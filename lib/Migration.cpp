#include "Migration.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileOps.h"
#include "GPGProvider.h"
#include "ScopeGuard.h"
#include "Security.h"
#include "VaultWalk.h"

namespace keyfern {

namespace {

// The extension of the last path element, dot included; empty when it has no dot.
std::string extensionOf(const std::string& path) {
  const std::string base = BaseName(path);
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// Reads at most n leading bytes of a file (following links).
Result<Bytes> readHead(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", path, errno);
  auto closer = ScopeExit([fd] { ::close(fd); });
  Bytes head(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, head.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", path, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  head.resize(got);
  return head;
}

bool hiddenName(const std::string& path) {
  const std::string b = BaseName(path);
  return !b.empty() && b[0] == '.';
}

// MigrateFile with the decryption of the legacy file handed in.
template <typename DecryptFile>
Result<std::string> migrateOne(const std::string& path, const ProviderPtr& srcProvider, const ProviderPtr& dstProvider,
                               DecryptFile&& decryptFile) {
  if (!srcProvider || !dstProvider) return Error::New("migration requires both source and destination providers");

  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Error::Wrap("decryption failed", Error::Sys("lstat", path, errno));
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return Error::New("security violation: cannot migrate non-regular file " + path);
  }
  auto head = readHead(path, 1024);
  if (!head) return Error::Wrap("decryption failed", head.err);
  if (!srcProvider->Identify(head.value)) return Error::New("file content is not a legacy GPG file: " + path);

  Result<Bytes> plain = decryptFile(path);
  auto wipe = ScopeExit([&] { Burn(plain.value); });
  if (!plain) return Error::Wrap("decryption failed", plain.err);

  const std::string newPath = MigratedName(path);
  if (Error e = dstProvider->WriteEncryptedBytesToFile(newPath, plain.value)) {
    return Error::Wrap("encryption failed", e);
  }
  struct stat nst{};
  if (::lstat(newPath.c_str(), &nst) != 0) {
    return Error::Wrap("verification failed, new file not found", Error::Sys("lstat", newPath, errno));
  }
  if (Error e = SecureDelete(path)) {
    return {newPath, Error::WithCause("failed to securely remove legacy file: " + e.Message() +
                                          " (migration otherwise successful)",
                                      e)};
  }
  return newPath;
}

}  // namespace

std::string MigratedName(const std::string& path) {
  const std::string ext = extensionOf(path);
  const std::string renamed = path.substr(0, path.size() - ext.size()) + ".pq";
  return renamed == path ? path + ".migrated.pq" : renamed;
}

Result<std::string> MigrateFile(const std::string& path, const ProviderPtr& srcProvider,
                                const ProviderPtr& dstProvider, const std::string& password) {
  return migrateOne(path, srcProvider, dstProvider,
                    [&](const std::string& p) { return srcProvider->ReadEncryptedBytesFromFile(p, password); });
}

Error MigrateVault(const std::string& root, const ProviderPtr& srcProvider, const ProviderPtr& dstProvider,
                   const std::string& password) {
  if (!srcProvider || !dstProvider) return Error::New("migration requires both source and destination providers");

  // The OpenPGP source unlocks its secret keys once for the whole walk, at the first legacy
  // file, and locks them when the walk ends: unlocking and checking the key again for every
  // file would cost more than everything else the migration does.
  auto gpg = std::dynamic_pointer_cast<GPGProvider>(srcProvider);
  std::unique_ptr<GPGProvider::Session> session;
  auto decryptFile = [&](const std::string& p) -> Result<Bytes> {
    if (!gpg) return srcProvider->ReadEncryptedBytesFromFile(p, password);
    if (!session) session = gpg->OpenSession(password);
    return session->ReadEncryptedBytesFromFile(p);
  };

  Error failure;
  Error walkErr = WalkVault(root, [&](const std::string& path, const struct stat& st, const Error& err) {
    if (err) return WalkAction::Stop;
    const bool isRoot = path == root;
    if (S_ISDIR(st.st_mode)) return (!isRoot && hiddenName(path)) ? WalkAction::SkipDir : WalkAction::Continue;
    if ((!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) || hiddenName(path)) return WalkAction::Continue;

    auto head = readHead(path, 512);
    if (!head || !srcProvider->Identify(head.value)) return WalkAction::Continue;

    // Never destroy what already holds the new name: it goes to the trash first.
    const std::string target = MigratedName(path);
    struct stat tst{};
    if (::lstat(target.c_str(), &tst) == 0) {
      if (Error e = MoveToTrash(root, target)) {
        failure = Error::WithCause("error migrating " + path + ": " + e.Message(), e);
        return WalkAction::Stop;
      }
    }
    auto migrated = migrateOne(path, srcProvider, dstProvider, decryptFile);
    if (!migrated) {
      failure = Error::WithCause("error migrating " + path + ": " + migrated.err.Message(), migrated.err);
      return WalkAction::Stop;
    }
    return WalkAction::Continue;
  });
  return failure ? failure : walkErr;
}

Result<VaultAudit> AuditVault(const std::string& root, const ProviderPtr& gpg, const ProviderPtr& age) {
  VaultAudit audit;
  Error walkErr = WalkVault(root, [&](const std::string& path, const struct stat& st, const Error& err) {
    if (err) return WalkAction::Stop;
    const bool isRoot = path == root;
    if (S_ISDIR(st.st_mode)) return (!isRoot && hiddenName(path)) ? WalkAction::SkipDir : WalkAction::Continue;
    if (!S_ISREG(st.st_mode) || hiddenName(path)) return WalkAction::Continue;

    audit.TotalFiles++;
    auto head = readHead(path, 512);
    const Bytes& bytes = head.value;  // empty when the file could not be read
    bool pq = age && age->Identify(bytes);
    bool legacy = gpg && gpg->Identify(bytes);
    if (!pq && !legacy) {
      std::string ext = extensionOf(path);
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      pq = ext == ".pq";
      legacy = !pq && ext == ".gpg";
    }
    if (pq) audit.PQFiles++;
    else if (legacy) audit.GPGFiles++;
    else audit.UnknownFiles++;
    return WalkAction::Continue;
  });

  audit.SecurityScore = audit.TotalFiles > 0 ? audit.PQFiles * 100 / audit.TotalFiles : 100;
  if (audit.GPGFiles > 0) {
    audit.Recommendation = "Upgrade " + std::to_string(audit.GPGFiles) + " legacy files to Post-Quantum encryption.";
  } else if (audit.UnknownFiles > 0) {
    audit.Recommendation = "Review unrecognized files in your vault directory.";
  } else {
    audit.Recommendation = "Your vault is fully protected by Post-Quantum encryption.";
  }
  return {audit, walkErr};
}

}  // namespace keyfern
