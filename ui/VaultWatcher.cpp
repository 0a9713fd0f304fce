#include "VaultWatcher.h"

#include <QFileSystemWatcher>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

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

FolderWatcher::FolderWatcher(QObject* parent)
    : QObject(parent), fsw_(new QFileSystemWatcher(this)), delay_(new QTimer(this)) {
  delay_->setSingleShot(true);
  delay_->setInterval(kDelayMs);
  // The timer is started by the first change and not restarted by later ones, so a steady
  // stream of changes (a sync in progress) still reports every kDelayMs.
  connect(fsw_, &QFileSystemWatcher::directoryChanged, this, [this] {
    if (!delay_->isActive()) delay_->start();
  });
  connect(delay_, &QTimer::timeout, this, [this] {
    if (OnChanged) OnChanged();
  });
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
  if (folders.size() > WatchBudget()) {
    Stop();
    return false;
  }
  std::vector<std::string> wanted = folders;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Only the difference is added and removed: most reloads change a folder or two.
  QStringList gone, fresh;
  std::vector<std::string> keep;
  std::set_difference(watched_.begin(), watched_.end(), wanted.begin(), wanted.end(), std::back_inserter(keep));
  for (const auto& p : keep) gone << qs(p);
  keep.clear();
  std::set_difference(wanted.begin(), wanted.end(), watched_.begin(), watched_.end(), std::back_inserter(keep));
  for (const auto& p : keep) fresh << qs(p);
  if (!gone.isEmpty()) fsw_->removePaths(gone);
  if (!fresh.isEmpty()) fsw_->addPaths(fresh);  // folders that vanished meanwhile are refused quietly
  watched_ = std::move(wanted);
  return true;
}

void FolderWatcher::Stop() {
  const QStringList dirs = fsw_->directories();
  if (!dirs.isEmpty()) fsw_->removePaths(dirs);
  watched_.clear();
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
