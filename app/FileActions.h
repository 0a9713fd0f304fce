// SPDX-License-Identifier: GPL-3.0-or-later
// The save and upgrade actions: choosing the provider and the name a save writes, the two
// confirmations, keeping the previous version in the trash, and upgrading the open legacy
// file or the whole vault to the post-quantum format.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/Bytes.h"
#include "lib/Error.h"
#include "lib/Migration.h"
#include "lib/Progress.h"
#include "lib/Provider.h"
#include "lib/Security.h"

namespace keyfern::ui {
class Preferences;
}

namespace keyfern::app {

struct ShellState;
class WindowLayout;

class FileActions {
 public:
  using Poster = std::function<void(std::function<void()>)>;
  using SaveCompletion = std::function<void(const std::string& finalPath, const Error& err)>;

  FileActions(ShellState& state, ui::Preferences& prefs, WindowLayout& layout, Poster post);
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // The editor's saver: path is the file, or the new secret's folder joined with its name.
  // recipients receives the keys the file is written for, before onComplete runs.
  // Recognising the file, the password tests, the encryption and the write run on workers;
  // the confirmations on the GUI thread; onComplete on the GUI thread, exactly once (unless
  // the shell is gone first). content must stay valid until then.
  void saveFile(const std::string& path, const Bytes& content, SaveCompletion onComplete,
                std::vector<std::string>* recipients = nullptr);
  // Moves the previous version to the trash, encrypts and writes; synchronous, on the calling
  // thread.
  void commitSave(const std::string& path, const Bytes& content, const std::vector<std::string>& recipients,
                  const ProviderPtr& provider, SaveCompletion onComplete);
  // path given the ending (".pq", ".gpg"): kept when it has it, else its extension replaced.
  static std::string withEnding(const std::string& path, const std::string& ending);

  // Upgrades the file at path; onDone (when set) gets the outcome. A legacy file is
  // migrated; an age file that is not post-quantum is re-encrypted to hybrid keys.
  void onMigrate(const std::string& path, std::function<void(bool success)> onDone = {});
  void upgradeAgeFile(const std::string& path, const ProviderPtr& ap, std::function<void(bool success)> onDone);
  // Starts the whole vault's upgrade; an error when it cannot start (also while one runs).
  // The main window shows its progress with Cancel; the result message comes when it ends.
  Error onBatchMigrate();

  // A save between its start and its completion, or a vault upgrade, is under way.
  bool Busy() const { return saving_ > 0 || batch_ != nullptr; }
  bool BatchRunning() const { return batch_ != nullptr; }
  // Asks a running vault upgrade to stop after the files in progress.
  void CancelLongWork();
  // Runs fn on the GUI thread as soon as nothing is Busy (at once when idle).
  void WhenIdle(std::function<void()> fn);
  // The counts line (and the trashed names) of a vault upgrade's result message.
  static QString batchResultText(const std::string& root, const VaultMigrationReport& report);

  // Run on the GUI thread after a successful single upgrade, before onDone.
  std::function<void(const std::string& oldPath, const std::string& newPath)> OnUpgraded;
  // Run on the GUI thread after a vault upgrade, failed or not.
  std::function<void()> OnVaultUpgraded;

 private:
  // What the save's worker found out: the provider by content, and whether a field unlocks it.
  struct SaveProbe {
    ProviderPtr ap, gp, provider;
    bool isNew = false, unlocked = false;
    std::string mode, pq, gpg;
    void wipePasswords() {
      BurnString(pq);
      BurnString(gpg);
    }
    ~SaveProbe() { wipePasswords(); }
  };
  void confirmSave(const SaveProbe& probe, const std::string& path, const Bytes& content, SaveCompletion onComplete,
                   std::vector<std::string>* written);
  void commitSaveIn(const std::string& root, const std::string& path, const Bytes& content,
                    const std::vector<std::string>& recipients, const ProviderPtr& provider,
                    const SaveCompletion& onComplete);
  void endSave(const SaveCompletion& onComplete, const std::string& path, const Error& err);
  void showBatchResult(const std::string& root, const Error& err, const VaultMigrationReport& report);
  void runIfIdle();

  int saving_ = 0;                  // GUI thread
  std::shared_ptr<Progress> batch_;  // the running vault upgrade
  std::vector<std::function<void()>> idleWaiters_;

  ShellState& state_;
  ui::Preferences& prefs_;
  WindowLayout& layout_;
  Poster post_;
};

}  // namespace keyfern::app
