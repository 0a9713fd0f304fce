// SPDX-License-Identifier: GPL-3.0-or-later
#include "VaultWatcher.h"

#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyfern::ui {

namespace {

std::atomic<std::size_t> gBudgetForTesting{0};

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::string parentOf(const std::string& p) {
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

// ---- FolderWatcher ----

namespace {

// A folder's entries made, removed, renamed, written or changed, and the folder itself gone.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                        IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

FolderWatcher::FolderWatcher(QObject* parent)
    : QObject(parent), delay_(new QTimer(this)), batches_(new QTimer(this)) {
  batches_->setInterval(0);
  connect(batches_, &QTimer::timeout, this, [this] { applyBatch(); });
  delay_->setSingleShot(true);
  delay_->setInterval(kDelayMs);
  connect(delay_, &QTimer::timeout, this, [this] {
    if (OnChanged) OnChanged();
  });
}

FolderWatcher::~FolderWatcher() { close(); }

bool FolderWatcher::open() {
  if (fd_ >= 0) return true;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { readEvents(); });
  return true;
}

void FolderWatcher::close() {
  // One close drops every watch at once.
  delete notifier_;
  notifier_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  wdOf_.clear();
  wdUses_.clear();
}

void FolderWatcher::readEvents() {
  alignas(inotify_event) char buf[16384];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: all read
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // The end of a watch we took off ourselves is no change.
      if (!(e->mask & IN_IGNORED)) changed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  // The timer is started by the first change and not restarted by later ones, so a steady
  // stream of changes (a sync in progress) still reports every kDelayMs.
  if (changed && !delay_->isActive()) delay_->start();
}

std::size_t FolderWatcher::WatchBudget() {
  if (std::size_t b = gBudgetForTesting.load()) return b;
  std::size_t limit = 8192;  // the kernel's old default, when the setting cannot be read
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  if (std::size_t v = 0; in >> v && v > 0) limit = v;
  return limit / 4;
}

void FolderWatcher::SetBudgetForTesting(std::size_t budget) { gBudgetForTesting = budget; }

bool FolderWatcher::WatchFolders(const std::vector<std::string>& folders) {
  if (folders.size() > WatchBudget() || !open()) {
    Stop();
    return false;
  }
  std::vector<std::string> wanted = folders;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Only the difference is added and removed: most reloads change a folder or two.
  std::vector<std::string> gone, fresh;
  std::set_difference(watched_.begin(), watched_.end(), wanted.begin(), wanted.end(), std::back_inserter(gone));
  std::set_difference(wanted.begin(), wanted.end(), watched_.begin(), watched_.end(), std::back_inserter(fresh));
  // A folder no longer asked for is taken off, unless it was still waiting to be added.
  std::vector<std::string> stillPending;
  std::set_difference(pendingAdd_.begin(), pendingAdd_.end(), gone.begin(), gone.end(),
                      std::back_inserter(stillPending));
  std::set_difference(gone.begin(), gone.end(), pendingAdd_.begin(), pendingAdd_.end(),
                      std::back_inserter(pendingRemove_));
  pendingAdd_.clear();
  std::merge(stillPending.begin(), stillPending.end(), fresh.begin(), fresh.end(), std::back_inserter(pendingAdd_));
  watched_ = std::move(wanted);
  applyBatch();
  return true;
}

void FolderWatcher::applyBatch() {
  // Removals first: a folder taken off and asked for again is added after its removal.
  std::size_t room = kBatch;
  while (room > 0 && !pendingRemove_.empty()) {
    auto it = wdOf_.find(pendingRemove_.back());
    pendingRemove_.pop_back();
    --room;
    if (it == wdOf_.end()) continue;
    const int wd = it->second;
    wdOf_.erase(it);
    if (--wdUses_[wd] == 0) {
      wdUses_.erase(wd);
      ::inotify_rm_watch(fd_, wd);
    }
  }
  if (pendingRemove_.empty() && room > 0 && !pendingAdd_.empty()) {
    const std::size_t n = std::min(pendingAdd_.size(), room);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& path = pendingAdd_[i];
      // Never through a link; a folder that vanished meanwhile is left out quietly.
      const int wd = ::inotify_add_watch(fd_, path.c_str(), kFolderEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (wd < 0 || wdOf_.count(path)) continue;
      wdOf_.emplace(path, wd);
      ++wdUses_[wd];
    }
    pendingAdd_.erase(pendingAdd_.begin(), pendingAdd_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (Settled()) batches_->stop();
  else if (!batches_->isActive()) batches_->start();
}

void FolderWatcher::Stop() {
  close();
  pendingAdd_.clear();
  pendingRemove_.clear();
  watched_.clear();
  batches_->stop();
  delay_->stop();
}

// ---- OpenFileWatch ----

OpenFileWatch::OpenFileWatch(QObject* parent)
    : QObject(parent), fsw_(new QFileSystemWatcher(this)), delay_(new QTimer(this)) {
  delay_->setSingleShot(true);
  delay_->setInterval(FolderWatcher::kDelayMs);
  auto later = [this] {
    if (!delay_->isActive()) delay_->start();
  };
  // The file for edits in place, its folder for replacements by rename (the watch on a
  // replaced file ends with it).
  connect(fsw_, &QFileSystemWatcher::fileChanged, this, later);
  connect(fsw_, &QFileSystemWatcher::directoryChanged, this, later);
  connect(delay_, &QTimer::timeout, this, [this] { Check(); });
}

OpenFileWatch::Signature OpenFileWatch::signatureOf(const std::string& path) {
  Signature s;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return s;
}

void OpenFileWatch::Track(const std::string& path) {
  if (path != path_) {
    Forget();
    path_ = path;
    if (!path.empty()) fsw_->addPaths({qs(path), qs(parentOf(path))});
  } else if (!path.empty() && !fsw_->files().contains(qs(path))) {
    fsw_->addPath(qs(path));  // replaced by our own write: watch the new file
  }
  noted_ = signatureOf(path);
}

void OpenFileWatch::Forget() {
  QStringList all = fsw_->files() + fsw_->directories();
  if (!all.isEmpty()) fsw_->removePaths(all);
  path_.clear();
  noted_ = Signature{};
  delay_->stop();
}

void OpenFileWatch::Check() {
  if (path_.empty()) return;
  const Signature now = signatureOf(path_);
  if (now == noted_) return;
  noted_ = now;  // reported once
  if (now.exists && !fsw_->files().contains(qs(path_))) fsw_->addPath(qs(path_));
  const std::string path = path_;
  if (OnChangedOutside) OnChangedOutside(path);
}

}  // namespace keyfern::ui
