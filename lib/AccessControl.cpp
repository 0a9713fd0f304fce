// SPDX-License-Identifier: GPL-3.0-or-later
#include "AccessControl.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ScopeGuard.h"
#include "Security.h"
#include "VaultWalk.h"

namespace keyfern {

namespace {

constexpr std::size_t kIdentifyBytes = 1024;

// One read of at most 1024 bytes from fd (closed here); none when it is not open or the read
// fails. Opened with O_NONBLOCK: a file swapped for a FIFO after the listing must not hang the scan.
Bytes readHead(int fd) {
  if (fd < 0) return {};
  Bytes head(kIdentifyBytes);
  ssize_t n;
  do {
    n = ::read(fd, head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return head;
}

bool listed(const std::vector<std::string>& list, const std::string& fingerprint) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& f) { return SameFingerprint(f, fingerprint); });
}

}  // namespace

bool SameFingerprint(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::vector<std::string> FindFilesSharedWith(Provider& provider, const std::string& root,
                                             const std::string& fingerprint, Progress* progress) {
  // First the listing, so the number of files is known, then each file's head and metadata.
  std::vector<std::string> candidates;
  (void)WalkVault(root, [&](const WalkEntry& e, const Error& err) {
    if (progress && progress->Cancelled()) return WalkAction::Stop;
    if (err || e.depth == 0) return WalkAction::Continue;
    // Folders are always entered, hidden ones too; only regular files are examined.
    if (e.type != EntryType::Regular || e.name.starts_with('.')) return WalkAction::Continue;
    candidates.push_back(e.path);
    return WalkAction::Continue;
  });
  if (progress) progress->SetTotal(candidates.size());
  std::vector<std::string> found;
  for (const std::string& path : candidates) {
    if (progress && progress->Cancelled()) break;
    // Listed as a regular file: never opened through a link that replaced it since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const Bytes head = readHead(fd);
    if (provider.Identify(head)) {
      auto meta = provider.GetFileMetadata(path);
      if (meta.ok() && listed(meta->RecipientFingerprints, fingerprint)) found.push_back(path);
    }
    if (progress) progress->Step();
  }
  return found;
}

RevokeResult RevokeAccess(Provider& provider, const std::string& path, const std::string& password,
                          const std::string& fingerprint, bool allowLockout) {
  auto plain = provider.ReadEncryptedBytesFromFile(path, password);
  auto wipe = ScopeExit([&] { Burn(plain.value); });
  if (!plain) return {RevokeOutcome::Failed, plain.err};

  auto meta = provider.GetFileMetadata(path);
  if (!meta) return {RevokeOutcome::Failed, meta.err};

  std::vector<std::string> remaining;
  for (const std::string& f : meta->RecipientFingerprints)
    if (!SameFingerprint(f, fingerprint)) remaining.push_back(f);

  std::vector<std::string> own;
  for (const RecipientInfo& r : provider.GetAvailableRecipients())
    if (r.HasPrivateKey) own.push_back(r.Fingerprint);

  if (remaining.empty()) {
    // An empty list encrypts to the user's own keys, which would hand this one its access back.
    if (listed(own, fingerprint))
      return {RevokeOutcome::Failed, Error::New("cannot revoke your own key from a file that has no other recipient")};
  } else if (!allowLockout &&
             std::none_of(remaining.begin(), remaining.end(), [&](const std::string& f) { return listed(own, f); })) {
    return {RevokeOutcome::WouldLockOut, {}};
  }

  if (Error err = provider.WriteEncryptedBytesToFilePath(path, plain.value, remaining))
    return {RevokeOutcome::Failed, err};
  return {RevokeOutcome::Revoked, {}};
}

}  // namespace keyfern
