// SPDX-License-Identifier: GPL-3.0-or-later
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
#include "ProgressPanel.h"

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

  // Recognising the file and the password tests (an OpenPGP test decrypts the secret keys)
  // run on a worker; the answers come back here for the confirmations.
  auto probe = std::make_shared<SaveProbe>();
  {
    std::shared_lock lock(state_.mu);
    probe->ap = state_.ageProvider;
    probe->gp = state_.gpgProvider;
  }
  probe->isNew = state_.editor->IsNewFile();
  probe->mode = state_.editor->GetSelectedProviderMode();
  probe->pq = state_.pqPasswordEntry->text().toStdString();
  probe->gpg = state_.gpgPasswordEntry->text().toStdString();
  ++saving_;
  ui::startWorker([this, probe, path, &content, onComplete, written] {
    if (probe->isNew) {
      probe->provider = probe->mode == "gpg" ? probe->gp : probe->ap;
    } else if (auto head = ReadHead(path)) {
      if (probe->ap && probe->ap->Identify(head->head)) probe->provider = probe->ap;
      else if (probe->gp && probe->gp->Identify(head->head)) probe->provider = probe->gp;
      Burn(head->head);
    }
    probe->unlocked =
        probe->provider && (probe->provider->TestPassword(probe->pq) || probe->provider->TestPassword(probe->gpg));
    probe->wipePasswords();
    // The content stays valid while onComplete is held (the editor owns it until then).
    post_([this, probe, path, &content, onComplete, written] {
      confirmSave(*probe, path, content, onComplete, written);
    });
  });
}

void FileActions::confirmSave(const SaveProbe& probe, const std::string& path, const Bytes& content,
                              SaveCompletion onComplete, std::vector<std::string>* written) {
  const ProviderPtr provider = probe.provider;
  if (!probe.unlocked) {
    endSave(onComplete, path, Error::New("the chosen encryption provider is not configured or locked"));
    return;
  }

  const std::string targetPath = withEnding(path, provider == probe.ap ? ".pq" : ".gpg");
  const std::vector<std::string> recipients = state_.recipientList->GetSelected();
  if (written) *written = recipients;
  const Bytes* data = &content;  // valid until onComplete runs
  auto doCommit = [this, targetPath, data, recipients, provider, onComplete] {
    // Encryption and the atomic write on a worker; the result comes back here.
    const std::string root = prefs_.String("LastDirectoryLoaded").toStdString();
    ui::startWorker([this, root, targetPath, data, recipients, provider, onComplete] {
      commitSaveIn(root, targetPath, *data, recipients, provider, [this, onComplete](const std::string& p, const Error& e) {
        post_([this, onComplete, p, e] { endSave(onComplete, p, e); });
      });
    });
  };
  auto cancelled = [this, targetPath, onComplete](const char* why) {
    endSave(onComplete, targetPath, Error::New(why));
  };
  auto doLockoutCheck = [this, doCommit, cancelled] {
    if (state_.recipientList->HasOwnSelected()) {
      doCommit();
      return;
    }
    layout_.ConfirmAsync("Potential Lockout!",
                 "You have not selected your own identity for this file.\n\nYou will be unable to open this file "
                 "again. Proceed anyway?",
                 [doCommit, cancelled](bool yes) {
                   if (yes) doCommit();
                   else cancelled("save cancelled to prevent lockout");
                 });
  };
  if (probe.isNew && EntryExists(targetPath)) {
    layout_.ConfirmAsync("File Already Exists",
                 "A file named '" + QString::fromStdString(LastPathElement(targetPath)) +
                     "' already exists.\n\nOverwrite it?",
                 [doLockoutCheck, cancelled](bool yes) {
                   if (yes) doLockoutCheck();
                   else cancelled("save cancelled to prevent overwrite");
                 });
    return;
  }
  doLockoutCheck();
}

void FileActions::endSave(const SaveCompletion& onComplete, const std::string& path, const Error& err) {
  if (saving_ > 0) --saving_;
  // The completion first: what it posts (the session taking the saved file as its own)
  // comes before anything a waiter posts, so a lock that waited sees the edit saved.
  onComplete(path, err);
  runIfIdle();
}

void FileActions::commitSave(const std::string& path, const Bytes& content, const std::vector<std::string>& recipients,
                       const ProviderPtr& provider, SaveCompletion onComplete) {
  commitSaveIn(prefs_.String("LastDirectoryLoaded").toStdString(), path, content, recipients, provider,
               std::move(onComplete));
}

void FileActions::commitSaveIn(const std::string& root, const std::string& path, const Bytes& content,
                               const std::vector<std::string>& recipients, const ProviderPtr& provider,
                               const SaveCompletion& onComplete) {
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
  if (batch_) return Error::New("a vault upgrade is already running");
  auto password = std::make_shared<std::string>(state_.gpgPasswordEntry->text().toStdString());
  auto progress = batch_ = std::make_shared<Progress>();
  if (layout_.progressPanel) layout_.progressPanel->Follow(QStringLiteral("Upgrading vault:"), progress);
  ui::startWorker([this, root, gp, ap, password, progress] {
    auto report = std::make_shared<VaultMigrationReport>();
    const Error err = MigrateVault(root, gp, ap, *password, progress.get(), report.get());
    BurnString(*password);
    progress->Finish();
    post_([this, root, err, report] {
      batch_.reset();
      if (layout_.progressPanel) layout_.progressPanel->Stop();
      showBatchResult(root, err, *report);
      if (OnVaultUpgraded) OnVaultUpgraded();
      runIfIdle();
    });
  });
  return {};
}

QString FileActions::batchResultText(const std::string& root, const VaultMigrationReport& report) {
  QString text = QStringLiteral("%1 of %2 legacy files upgraded.").arg(report.migrated).arg(report.found);
  if (report.trashed.empty()) return text;
  text += QStringLiteral("\n\nMoved to the trash to make room for upgraded files:");
  const std::string prefix = root.empty() || root.back() == '/' ? root : root + "/";
  for (const std::string& p : report.trashed)
    text += QStringLiteral("\n") + QString::fromStdString(p.starts_with(prefix) ? p.substr(prefix.size()) : p);
  return text;
}

void FileActions::showBatchResult(const std::string& root, const Error& err, const VaultMigrationReport& report) {
  const QString counts = batchResultText(root, report);
  if (err) {
    layout_.ShowErrorAsync(QString::fromStdString(err.Message()) + QStringLiteral("\n\n") + counts);
  } else if (report.cancelled) {
    layout_.ShowInfoAsync(QStringLiteral("Batch Upgrade Stopped"),
                          QStringLiteral("The upgrade was cancelled; files not upgraded are unchanged.\n\n") + counts);
  } else {
    layout_.ShowInfoAsync(QStringLiteral("Batch Success"), QStringLiteral("Vault migration complete.\n\n") + counts);
  }
}

void FileActions::CancelLongWork() {
  if (batch_) batch_->Cancel();
}

void FileActions::WhenIdle(std::function<void()> fn) {
  idleWaiters_.push_back(std::move(fn));
  runIfIdle();
}

void FileActions::runIfIdle() {
  if (Busy()) return;
  auto waiters = std::move(idleWaiters_);
  idleWaiters_.clear();
  for (auto& fn : waiters) fn();
}

}  // namespace keyfern::app
