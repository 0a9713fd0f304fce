// The save and upgrade actions: choosing the provider and the name a save writes, the two
// confirmations, keeping the previous version in the trash, and upgrading the open legacy
// file or the whole vault to the post-quantum format.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/Bytes.h"
#include "lib/Error.h"
#include "lib/Provider.h"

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
  void saveFile(const std::string& path, const Bytes& content, SaveCompletion onComplete,
                std::vector<std::string>* recipients = nullptr);
  void commitSave(const std::string& path, const Bytes& content, const std::vector<std::string>& recipients,
                  const ProviderPtr& provider, SaveCompletion onComplete);
  // path given the ending (".pq", ".gpg"): kept when it has it, else its extension replaced.
  static std::string withEnding(const std::string& path, const std::string& ending);

  // Upgrades the file at path; onDone (when set) gets the outcome. A legacy file is
  // migrated; an age file that is not post-quantum is re-encrypted to hybrid keys.
  void onMigrate(const std::string& path, std::function<void(bool success)> onDone = {});
  void upgradeAgeFile(const std::string& path, const ProviderPtr& ap, std::function<void(bool success)> onDone);
  // Starts the whole vault's upgrade; an error when it cannot start.
  Error onBatchMigrate();

  // Run on the GUI thread after a successful single upgrade, before onDone.
  std::function<void(const std::string& oldPath, const std::string& newPath)> OnUpgraded;
  // Run on the GUI thread after a vault upgrade, failed or not.
  std::function<void()> OnVaultUpgraded;

 private:
  ShellState& state_;
  ui::Preferences& prefs_;
  WindowLayout& layout_;
  Poster post_;
};

}  // namespace keyfern::app
