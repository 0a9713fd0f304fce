// SPDX-License-Identifier: GPL-3.0-or-later
// Keeping the window in step with the disk: the vault's folders (for the tree) and the open
// secret (for the editor) are watched through inotify, so changes made by other programs
// (git, Syncthing, a shared drive) show within a fraction of a second.
#pragma once

#include <QObject>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <sys/types.h>
#include <vector>

class QFileSystemWatcher;
class QSocketNotifier;
class QTimer;

namespace keyfern::ui {

// Watches a set of folders and reports changes in them, coalesced: one report at most per
// delay, however many entries changed. inotify watches are a per-user resource shared by
// every program; a vault that needs more than its share is not watched at all (the caller
// then falls back to reloading at other moments). The folders are watched through one inotify
// descriptor of its own (QFileSystemWatcher looks each new path up in a list of all it
// watches, which grows with the square of a large vault's folders).
class FolderWatcher : public QObject {
 public:
  static constexpr int kDelayMs = 150;

  explicit FolderWatcher(QObject* parent = nullptr);
  ~FolderWatcher() override;

  // Replaces the watched set. False when the folders are more than WatchBudget(), or inotify
  // cannot be had: nothing is watched then. Past the first kBatch, the watches are added (and
  // taken off) kBatch at a time, one batch per pass of the event loop, so a large vault never
  // holds the window up.
  bool WatchFolders(const std::vector<std::string>& folders);
  void Stop();
  // The folders asked for; Settled() once each is watched as asked.
  std::size_t Watched() const { return watched_.size(); }
  bool Settled() const { return pendingAdd_.empty() && pendingRemove_.empty(); }

  static constexpr std::size_t kBatch = 512;

  // The watches this program may use: a quarter of the user's limit, so other programs
  // keep theirs.
  static std::size_t WatchBudget();
  // Tests set a small budget; 0 restores the one from the system.
  static void SetBudgetForTesting(std::size_t budget);

  std::function<void()> OnChanged;

 private:
  bool open();
  void close();
  void applyBatch();
  void readEvents();

  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* delay_;
  QTimer* batches_;
  std::vector<std::string> watched_;     // sorted: what is asked for
  std::vector<std::string> pendingAdd_;  // sorted: asked for, not watched yet
  std::vector<std::string> pendingRemove_;  // watched, no longer asked for
  std::unordered_map<std::string, int> wdOf_;  // each watched folder's watch
  std::unordered_map<int, int> wdUses_;        // folders per watch (one folder reached twice)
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
