#include "FileActions.h"

#include <QLineEdit>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "EditorLoad.h"
#include "EventThread.h"
#include "Preferences.h"
#include "ShellState.h"
#include "WindowLayout.h"
#include "uiRecipientList.h"
#include "uiTextEditor.h"
#include "lib/AgeProtection.h"
#include "lib/AgeProvider.h"
#include "lib/FileOps.h"
#include "lib/Logger.h"
#include "lib/Migration.h"
#include "lib/Security.h"

namespace keyfern::app {

FileActions::FileActions(ShellState& state, ui::Preferences& prefs, WindowLayout& layout, Poster post)
    : state_(state), prefs_(prefs), layout_(layout), post_(std::move(post)) {}

std::string FileActions::withEnding(const std::string& path, const std::string& ending) {
  if (path.size() >= ending.size() && path.compare(path.size() - ending.size(), ending.size(), ending) == 0)
    return path;
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExt ? path.substr(0, dot) : path) + ending;
}

void FileActions::saveFile(const std::string& path, const Bytes& content, SaveCompletion onComplete,
                           std::vector<std::string>* written) {
  if (IsRecipientFile(path, prefs_.String("LastDirectoryLoaded").toStdString())) {
    // Public keys: plain text, in place, keeping an existing file's mode.
    Error err;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = Error::Sys("open", path, errno);
    } else {
      std::size_t off = 0;
      while (off < content.size()) {
        const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = Error::Sys("write", path, errno);
          break;
        }
        off += static_cast<std::size_t>(n);
      }
      if (::close(fd) != 0 && !err) err = Error::Sys("close", path, errno);
    }
    onComplete(path, err);
    return;
  }

  ProviderPtr ap, gp;
  {
    std::shared_lock lock(state_.mu);
    ap = state_.ageProvider;
    gp = state_.gpgProvider;
  }
  const bool isNew = state_.editor->IsNewFile();
  ProviderPtr provider;
  if (isNew) {
    provider = state_.editor->GetSelectedProviderMode() == "gpg" ? gp : ap;
  } else if (auto head = ReadHead(path)) {
    if (ap && ap->Identify(head->head)) provider = ap;
    else if (gp && gp->Identify(head->head)) provider = gp;
    Burn(head->head);
  }

  bool unlocked = false;
  if (provider) {
    std::string pq = state_.pqPasswordEntry->text().toStdString();
    std::string gpg = state_.gpgPasswordEntry->text().toStdString();
    unlocked = provider->TestPassword(pq) || provider->TestPassword(gpg);
    BurnString(pq);
    BurnString(gpg);
  }
  if (!unlocked) {
    onComplete(path, Error::New("the chosen encryption provider is not configured or locked"));
    return;
  }

  const std::string targetPath = withEnding(path, provider == ap ? ".pq" : ".gpg");
  const std::vector<std::string> recipients = state_.recipientList->GetSelected();
  if (written) *written = recipients;
  const Bytes* data = &content;  // valid until onComplete runs
  auto doCommit = [this, targetPath, data, recipients, provider, onComplete] {
    commitSave(targetPath, *data, recipients, provider, onComplete);
  };
  auto doLockoutCheck = [this, targetPath, doCommit, onComplete] {
    if (state_.recipientList->HasOwnSelected()) {
      doCommit();
      return;
    }
    layout_.ConfirmAsync("Potential Lockout!",
                 "You have not selected your own identity for this file.\n\nYou will be unable to open this file "
                 "again. Proceed anyway?",
                 [targetPath, doCommit, onComplete](bool yes) {
                   if (yes) doCommit();
                   else onComplete(targetPath, Error::New("save cancelled to prevent lockout"));
                 });
  };
  if (isNew && EntryExists(targetPath)) {
    layout_.ConfirmAsync("File Already Exists",
                 "A file named '" + QString::fromStdString(LastPathElement(targetPath)) +
                     "' already exists.\n\nOverwrite it?",
                 [targetPath, doLockoutCheck, onComplete](bool yes) {
                   if (yes) doLockoutCheck();
                   else onComplete(targetPath, Error::New("save cancelled to prevent overwrite"));
                 });
    return;
  }
  doLockoutCheck();
}

void FileActions::commitSave(const std::string& path, const Bytes& content, const std::vector<std::string>& recipients,
                       const ProviderPtr& provider, SaveCompletion onComplete) {
  const std::string root = prefs_.String("LastDirectoryLoaded").toStdString();
  // The previous version goes to the trash as a copy: the file itself stays in place
  // until the atomic write replaces it, so neither a failed write nor a crash at any
  // moment leaves the secret missing from its place.
  std::string trashCopy;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (S_ISREG(st.st_mode)) {
      auto copied = CopyToTrash(root, path);
      if (copied) trashCopy = copied.value;
      else LogWarn("Failed to move original file to history", {{"error", copied.err.Message()}});
    } else if (Error err = MoveToTrash(root, path)) {
      LogWarn("Failed to move original file to history", {{"error", err.Message()}});
    }
  }
  const bool isAge = std::dynamic_pointer_cast<AgeProvider>(provider) != nullptr;
  const std::string target = withEnding(path, isAge ? ".pq" : ".gpg");
  const Error err = provider->WriteEncryptedBytesToFilePath(target, content, recipients);
  // Not written: the previous version is still in place, and its copy would only be a
  // second entry for the same version.
  if (err && !trashCopy.empty()) (void)DiscardTrashCopy(trashCopy);
  onComplete(target, err);
}

// ---- Upgrades ----

void FileActions::onMigrate(const std::string& path, std::function<void(bool)> onDone) {
  ProviderPtr gp, ap;
  {
    std::shared_lock lock(state_.mu);
    gp = state_.gpgProvider;
    ap = state_.ageProvider;
  }
  // An age file that is not post-quantum is upgraded by re-encrypting it to hybrid keys.
  if (auto head = ReadHead(path); head && ap && ap->Identify(head->head)) {
    const Result<AgeProtection> protection = ReadAgeProtection(path);
    if (protection && *protection != AgeProtection::PostQuantum) {
      upgradeAgeFile(path, ap, std::move(onDone));
      return;
    }
  }
  if (!gp || !ap) {
    layout_.ShowErrorAsync("both GPG and Age providers must be configured to migrate");
    if (onDone) onDone(false);
    return;
  }
  const std::string targetPath = MigratedName(path);

  auto doCommit = [this, path, targetPath, gp, ap, onDone] {
    {
      std::unique_lock lock(state_.mu);
      state_.isMigrating = true;
    }
    auto password = std::make_shared<std::string>(state_.gpgPasswordEntry->text().toStdString());
    const std::string root = prefs_.String("LastDirectoryLoaded").toStdString();
    ui::startWorker([this, path, targetPath, gp, ap, onDone, password, root] {
      if (EntryExists(targetPath)) {
        if (Error err = MoveToTrash(root, targetPath))
          LogWarn("Failed to move existing target file to trash", {{"error", err.Message()}});
      }
      auto migrated = MigrateFile(path, gp, ap, *password);
      BurnString(*password);
      post_([this, path, migrated, onDone] {
        {
          std::unique_lock lock(state_.mu);
          state_.isMigrating = false;
        }
        if (migrated.err) {
          layout_.ShowErrorAsync(QString::fromStdString(migrated.err.Message()));
          if (onDone) onDone(false);
          return;
        }
        if (OnUpgraded) OnUpgraded(path, migrated.value);
        if (onDone) onDone(true);
      });
    });
  };

  if (!EntryExists(targetPath)) {
    doCommit();
    return;
  }
  layout_.ConfirmAsync("File Already Exists",
               "A file named '" + QString::fromStdString(LastPathElement(targetPath)) +
                   "' already exists.\n\nOverwrite it during migration?",
               [doCommit, onDone](bool yes) {
                 if (yes) doCommit();
                 else if (onDone) onDone(false);
               });
}

void FileActions::upgradeAgeFile(const std::string& path, const ProviderPtr& ap, std::function<void(bool)> onDone) {
  const QString message = "Re-encrypt '" + QString::fromStdString(LastPathElement(path)) +
                          "' to post-quantum keys only?\n\nRecipients without a post-quantum key will lose access. "
                          "The current version is kept in the vault trash.";
  layout_.ConfirmAsync("Upgrade to Post-Quantum", message, [this, path, ap, onDone](bool yes) {
    if (!yes) {
      if (onDone) onDone(false);
      return;
    }
    {
      std::unique_lock lock(state_.mu);
      state_.isMigrating = true;
    }
    const std::string root = prefs_.String("LastDirectoryLoaded").toStdString();
    ui::startWorker([this, path, ap, onDone, root] {
      const Error err = UpgradeAgeFile(root, path, ap);
      post_([this, path, err, onDone] {
        {
          std::unique_lock lock(state_.mu);
          state_.isMigrating = false;
        }
        if (err) {
          layout_.ShowErrorAsync(QString::fromStdString(err.Message()));
          if (onDone) onDone(false);
          return;
        }
        if (OnUpgraded) OnUpgraded(path, path);
        if (onDone) onDone(true);
      });
    });
  });
}

Error FileActions::onBatchMigrate() {
  const std::string root = prefs_.String("LastDirectoryLoaded").toStdString();
  ProviderPtr gp, ap;
  {
    std::shared_lock lock(state_.mu);
    gp = state_.gpgProvider;
    ap = state_.ageProvider;
  }
  if (root.empty() || !gp || !ap) return Error::New("environment not ready for batch migration");
  auto password = std::make_shared<std::string>(state_.gpgPasswordEntry->text().toStdString());
  ui::startWorker([this, root, gp, ap, password] {
    const Error err = MigrateVault(root, gp, ap, *password);
    BurnString(*password);
    post_([this, err] {
      if (err) layout_.ShowErrorAsync(QString::fromStdString(err.Message()));
      if (OnVaultUpgraded) OnVaultUpgraded();
    });
  });
  return {};
}

}  // namespace keyfern::app
