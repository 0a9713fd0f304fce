// SPDX-License-Identifier: GPL-3.0-or-later
#include "Migration.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "AgeProtection.h"
#include "FileOps.h"
#include "GPGProvider.h"
#include "ScopeGuard.h"
#include "Security.h"
#include "VaultWalk.h"
#include "age/Header.h"

namespace keyfern {

namespace {

// The extension of the last path element, dot included; empty when it has no dot.
std::string extensionOf(const std::string& path) {
  const std::string base = BaseName(path);
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// Makes the folder's entries durable: the rename that put a new file in place is on disk
// once this returns.
Error syncFolder(const std::string& file) {
  const std::string base = BaseName(file);
  std::string dir = file.substr(0, file.size() - base.size());
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", dir, errno);
  auto closer = ScopeExit([fd] { ::close(fd); });
  if (::fsync(fd) != 0) return Error::Sys("sync", dir, errno);
  return Error();
}

// Reads at most n leading bytes from an open descriptor (closed here).
// Regular files only: a link to a pipe would block the reader for good.
Result<Bytes> readHeadFd(int fd, const std::string& path, size_t n) {
  if (fd < 0) return Error::Sys("open", path, errno);
  auto closer = ScopeExit([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error::Sys("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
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

constexpr int kHeadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// Reads at most n leading bytes of a file (following links).
Result<Bytes> readHead(const std::string& path, size_t n) {
  return readHeadFd(::open(path.c_str(), kHeadFlags | O_CLOEXEC), path, n);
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
  // The new file's name must be on disk before the old file is gone, or a crash in between
  // could leave neither.
  if (Error e = syncFolder(newPath)) {
    return {newPath, Error::WithCause("failed to securely remove legacy file: " + e.Message() +
                                          " (migration otherwise successful)",
                                      e)};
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

namespace {

// Legacy files whose names can meet (one's new name is the other's new name or path) share
// their folder and the part of the name before its first dot; such a group is migrated by one
// worker, in walk order, exactly as a single walk would do it.
std::string groupKey(const std::string& path) {
  const std::string base = BaseName(path);
  return path.substr(0, path.size() - base.size()) + base.substr(0, base.find('.'));
}

// Each migrated file waits for two fsyncs (the new file, the wiped old one); several files in
// flight let the file system commit them together and keep both cores busy.
constexpr std::size_t kMigrationWorkers = 4;

}  // namespace

Error MigrateVault(const std::string& root, const ProviderPtr& srcProvider, const ProviderPtr& dstProvider,
                   const std::string& password, Progress* progress, VaultMigrationReport* report) {
  if (!srcProvider || !dstProvider) return Error::New("migration requires both source and destination providers");
  auto cancelled = [progress] { return progress && progress->Cancelled(); };

  // The walk lists the legacy files first; files the migration creates are never visited.
  std::vector<std::string> files;
  bool walkStopped = false;
  Error walkErr = WalkVault(root, [&](const WalkEntry& e, const Error& err) {
    if (err) return WalkAction::Stop;
    if (cancelled()) {
      walkStopped = true;  // only part of the vault is listed
      return WalkAction::Stop;
    }
    const bool hidden = e.depth > 0 && e.name.starts_with('.');
    if (e.isDir()) return hidden ? WalkAction::SkipDir : WalkAction::Continue;
    if ((e.type != EntryType::Regular && e.type != EntryType::Link) || hidden) return WalkAction::Continue;
    // A link is followed to what it leads to, as MigrateFile does.
    auto head = readHeadFd(e.openAt(kHeadFlags), e.path, 512);
    if (head && srcProvider->Identify(head.value)) files.push_back(e.path);
    return WalkAction::Continue;
  });

  if (progress) progress->SetTotal(files.size());
  if (report) report->found = files.size();

  std::vector<std::vector<std::size_t>> groups;  // indices into files, groups in walk order
  {
    std::unordered_map<std::string, std::size_t> byKey;
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto [it, fresh] = byKey.try_emplace(groupKey(files[i]), groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(i);
    }
  }

  std::mutex mu;  // guards the three below
  std::size_t nextGroup = 0;
  std::size_t failedAt = files.size();  // the first failing file in walk order, if any
  Error failure;
  std::mutex trashMu;
  auto gpg = std::dynamic_pointer_cast<GPGProvider>(srcProvider);

  // Per listed file, written only by the worker that handles it: upgraded, and the name whose
  // occupant went to the trash for it.
  std::vector<char> migratedAt(files.size(), 0);
  std::vector<std::string> trashedAt(files.size());
  bool stopped = false;  // guarded by mu

  auto migrateListed = [&](std::size_t i, const std::function<Result<Bytes>(const std::string&)>& decrypt) {
    const std::string& path = files[i];
    // An earlier file of its group may have replaced it (a legacy file named like a new one).
    auto head = readHead(path, 512);
    if (!head || !srcProvider->Identify(head.value)) return Error();
    // Never destroy what already holds the new name: it goes to the trash first.
    const std::string target = MigratedName(path);
    struct stat tst{};
    if (::lstat(target.c_str(), &tst) == 0) {
      std::lock_guard<std::mutex> lock(trashMu);
      if (Error e = MoveToTrash(root, target)) return Error::WithCause("error migrating " + path + ": " + e.Message(), e);
      trashedAt[i] = target;
    }
    auto migrated = migrateOne(path, srcProvider, dstProvider, decrypt);
    // Written but the legacy file not removed: upgraded all the same, and reported.
    if (!migrated.value.empty()) migratedAt[i] = 1;
    if (!migrated) return Error::WithCause("error migrating " + path + ": " + migrated.err.Message(), migrated.err);
    return Error();
  };

  auto worker = [&] {
    // The OpenPGP source unlocks its secret keys once per worker, in a session of the worker's
    // own (a keyring context serves one thread), and locks them when the worker ends: unlocking
    // and checking the key again for every file would cost more than the rest of the migration.
    std::unique_ptr<GPGProvider::Session> session;
    auto decrypt = [&](const std::string& p) -> Result<Bytes> {
      if (!gpg) return srcProvider->ReadEncryptedBytesFromFile(p, password);
      if (!session) session = gpg->OpenSession(password);
      return session->ReadEncryptedBytesFromFile(p);
    };
    for (;;) {
      std::size_t g;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (failedAt != files.size() || nextGroup == groups.size()) return;
        if (cancelled()) {
          stopped = true;
          return;
        }
        g = nextGroup++;
      }
      for (std::size_t i : groups[g]) {
        // A stop request is honoured between files, never inside one.
        if (cancelled()) {
          std::lock_guard<std::mutex> lock(mu);
          stopped = true;
          return;
        }
        Error e = migrateListed(i, decrypt);
        if (progress) progress->Step();
        if (e) {
          std::lock_guard<std::mutex> lock(mu);
          if (i < failedAt) {
            failedAt = i;
            failure = e;
          }
          return;
        }
      }
    }
  };

  std::vector<std::thread> helpers;
  for (std::size_t n = 1; n < std::min(kMigrationWorkers, groups.size()); ++n) {
    try {
      helpers.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer workers, same result
    }
  }
  worker();
  for (auto& t : helpers) t.join();
  if (report) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (migratedAt[i]) report->migrated++;
      if (!trashedAt[i].empty()) report->trashed.push_back(trashedAt[i]);
    }
    report->cancelled = stopped || walkStopped;
  }
  return failure ? failure : walkErr;
}

namespace {

// The start of a file for the audit: its first 512 bytes, and for an age file the rest of its
// header (the stanza lines tell what protects it), from the same open descriptor (closed here).
// The file's size bounds each read, so a small file is read whole in one call and no call is
// spent finding its end.
Result<Bytes> readAuditHead(int fd, const std::string& path) {
  if (fd < 0) return Error::Sys("open", path, errno);
  auto closer = ScopeExit([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error::Sys("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
  const std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  Bytes head;
  // Reads up to n more bytes; false at the end of the file (or an error: what was read stays).
  auto readMore = [&](std::size_t n) -> bool {
    const std::size_t at = head.size();
    head.resize(at + n);
    std::size_t got = 0;
    bool more = true;
    while (got < n) {
      ssize_t r = ::read(fd, head.data() + at + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        more = false;
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    head.resize(at + got);
    return more;
  };
  // One read takes a small file whole, a hybrid age header with it (about 1.5 KiB a stanza).
  constexpr std::size_t kFirstRead = 4096;
  if (!readMore(std::max<std::size_t>(512, std::min(size, kFirstRead)))) return head;
  auto text = [&] { return std::string_view(reinterpret_cast<const char*>(head.data()), head.size()); };
  if (text().substr(0, age::kVersionLine.size()) != age::kVersionLine) return head;
  // A header with many recipients takes more reads.
  while (!HasCompleteAgeHeader(text()) && head.size() < age::kMaxHeaderSize) {
    if (!readMore(8192)) break;
  }
  return head;
}

std::string relativeTo(const std::string& root, const std::string& path) {
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return path;
}

}  // namespace

Result<VaultAudit> AuditVault(const std::string& root, const ProviderPtr& gpg, const ProviderPtr& age,
                              Progress* progress) {
  VaultAudit audit;
  Error walkErr = WalkVault(root, [&](const WalkEntry& e, const Error& err) {
    if (err || (progress && progress->Cancelled())) return WalkAction::Stop;
    const bool hidden = e.depth > 0 && e.name.starts_with('.');
    if (e.isDir()) return hidden ? WalkAction::SkipDir : WalkAction::Continue;
    if (e.type != EntryType::Regular || hidden) return WalkAction::Continue;

    audit.TotalFiles++;
    if (progress) progress->Step();
    // Never through a link: the entry was listed as a regular file.
    auto head = readAuditHead(e.openAt(kHeadFlags | O_NOFOLLOW), e.path);
    const Bytes& bytes = head.value;  // empty when the file could not be read
    const bool isAge = age && age->Identify(bytes);
    bool pq = isAge;
    bool legacy = !isAge && gpg && gpg->Identify(bytes);
    if (!pq && !legacy) {
      std::string ext = extensionOf(std::string(e.name));
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      pq = ext == ".pq";
      legacy = !pq && ext == ".gpg";
    }
    // A recognised age file counts as post-quantum only when its stanzas say so; one that
    // could not be read or recognised keeps the judgement of its name.
    const AgeProtection protection =
        isAge ? ClassifyAgeHeaderText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
              : AgeProtection::PostQuantum;
    if (pq && protection == AgeProtection::PostQuantum) {
      audit.PQFiles++;
    } else if (pq) {
      audit.ClassicalFiles++;
      audit.NotPostQuantum.push_back({relativeTo(root, e.path), AgeProtectionKind(protection)});
    } else if (legacy) {
      audit.GPGFiles++;
      audit.NotPostQuantum.push_back({relativeTo(root, e.path), "Legacy GPG"});
    } else {
      audit.UnknownFiles++;
    }
    return WalkAction::Continue;
  });

  audit.SecurityScore = audit.TotalFiles > 0 ? audit.PQFiles * 100 / audit.TotalFiles : 100;
  if (audit.GPGFiles > 0) {
    audit.Recommendation = "Upgrade " + std::to_string(audit.GPGFiles) + " legacy files to Post-Quantum encryption.";
  } else if (audit.ClassicalFiles > 0) {
    audit.Recommendation = "Re-encrypt " + std::to_string(audit.ClassicalFiles) +
                           " classical age files to Post-Quantum recipients.";
  } else if (audit.UnknownFiles > 0) {
    audit.Recommendation = "Review unrecognized files in your vault directory.";
  } else {
    audit.Recommendation = "Your vault is fully protected by Post-Quantum encryption.";
  }
  return {audit, walkErr};
}

Error UpgradeAgeFile(const std::string& vaultRoot, const std::string& path, const ProviderPtr& age) {
  if (!age) return Error::New("no age provider to re-encrypt with");
  Result<AgeProtection> protection = ReadAgeProtection(path);
  if (!protection) return protection.err;
  if (*protection == AgeProtection::PostQuantum) return Error::New("file is already post-quantum protected: " + path);

  auto isHybrid = [](const std::string& r) { return r.rfind("age1pq1", 0) == 0; };
  std::vector<std::string> recipients;
  for (const std::string& r : age->GetRecipients())
    if (isHybrid(r)) recipients.push_back(r);
  if (recipients.empty()) return Error::New("no post-quantum identity to re-encrypt to");
  if (Result<FileMetadata> meta = age->GetFileMetadata(path)) {
    for (const std::string& r : meta->RecipientFingerprints) {
      if (isHybrid(r) && std::find(recipients.begin(), recipients.end(), r) == recipients.end()) recipients.push_back(r);
    }
  }

  Result<Bytes> plain = age->ReadEncryptedBytesFromFile(path, "");
  auto wipe = ScopeExit([&] { Burn(plain.value); });
  if (!plain) return Error::Wrap("decryption failed", plain.err);

  Result<std::string> copy = CopyToTrash(vaultRoot, path);
  if (!copy) return Error::Wrap("keep previous version", copy.err);
  if (Error e = age->WriteEncryptedBytesToFilePath(path, plain.value, recipients)) {
    (void)DiscardTrashCopy(copy.value);
    return Error::Wrap("encryption failed", e);
  }
  return Error();
}

}  // namespace keyfern
