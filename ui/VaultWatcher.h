// Keeping the window in step with the disk: the vault's folders (for the tree) and the open
// secret (for the editor) are watched through inotify, so changes made by other programs
// (git, Syncthing, a shared drive) show within a fraction of a second.
#pragma once

#include <QObject>
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class QFileSystemWatcher;
class QTimer;

namespace keyfern::ui {

// Watches a set of folders and reports changes in them, coalesced: one report at most per
// delay, however many entries changed. inotify watches are a per-user resource shared by
// every program; a vault that needs more than its share is not watched at all (the caller
// then falls back to reloading at other moments).
class FolderWatcher : public QObject {
 public:
  static constexpr int kDelayMs = 150;

  explicit FolderWatcher(QObject* parent = nullptr);

  // Replaces the watched set. False when the folders are more than WatchBudget(): nothing is
  // watched then.
  bool WatchFolders(const std::vector<std::string>& folders);
  void Stop();
  std::size_t Watched() const { return watched_.size(); }

  // The watches this program may use: a quarter of the user's limit, so other programs
  // keep theirs.
  static std::size_t WatchBudget();
  // Tests set a small budget; 0 restores the one from the system.
  static void SetBudgetForTesting(std::size_t budget);

  std::function<void()> OnChanged;

 private:
  QFileSystemWatcher* fsw_;
  QTimer* delay_;
  std::vector<std::string> watched_;  // sorted
};

// Follows one file, the secret open in the editor: its identity (device, inode, size, times)
// is noted when it is loaded or written by this program; a later difference, from an edit in
// place or a replacement by rename, is reported once.
class OpenFileWatch : public QObject {
 public:
  explicit OpenFileWatch(QObject* parent = nullptr);

  // Notes the file as it is now; later reports compare against this.
  void Track(const std::string& path);
  void Forget();
  const std::string& Path() const { return path_; }
  // Compares now (also run by the watches, after a short delay).
  void Check();

  std::function<void(const std::string& path)> OnChangedOutside;

 private:
  struct Signature {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0, ctimeNs = 0;
    bool operator==(const Signature&) const = default;
  };
  static Signature signatureOf(const std::string& path);

  QFileSystemWatcher* fsw_;
  QTimer* delay_;
  std::string path_;
  Signature noted_;
};

}  // namespace keyfern::ui
