// SPDX-License-Identifier: GPL-3.0-or-later
#include "VaultWalk.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace keyfern {

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

int WalkEntry::openAt(int flags) const { return ::openat(dirFd, relative, flags | O_CLOEXEC); }

namespace {

// Folders this deep and deeper give up their descriptor once listed (their entries are then
// reached by full path), so a deep vault never runs out of descriptors.
constexpr int kHeldLevels = 48;

EntryType typeOfMode(mode_t m) {
  if (S_ISDIR(m)) return EntryType::Directory;
  if (S_ISREG(m)) return EntryType::Regular;
  if (S_ISLNK(m)) return EntryType::Link;
  return EntryType::Other;
}

struct Listed {
  std::string name;
  unsigned char dtype;
};

class Walker {
 public:
  Walker(const WalkFunc& fn, std::string root) : fn_(fn), path_(std::move(root)) {}

  Error run(WalkOptions options) {
    const std::string rootName = BaseName(path_);
    struct stat st{};
    const int rc = options.followRootLink ? ::stat(path_.c_str(), &st) : ::lstat(path_.c_str(), &st);
    WalkEntry root{path_, rootName, EntryType::Other, 0, false, AT_FDCWD, path_.c_str()};
    if (rc != 0) {
      Error e = Error::Sys("lstat", path_, errno);
      fn_(root, e);
      return e;
    }
    root.type = typeOfMode(st.st_mode);
    const WalkAction a = fn_(root, Error());
    if (a != WalkAction::Continue || !root.isDir()) return Error();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.followRootLink ? 0 : O_NOFOLLOW));
    walkFolder(root, fd, fd < 0 ? errno : 0);
    return err_;
  }

 private:
  // Lists the folder `self` (opened as fd, or openErrno) and visits its entries.
  void walkFolder(const WalkEntry& self, int fd, int openErrno) {
    DIR* dir = nullptr;
    std::vector<Listed> entries;
    Error listErr;
    if (fd < 0) {
      listErr = Error::Sys("open", path_, openErrno);
    } else if (!(dir = ::fdopendir(fd))) {
      listErr = Error::Sys("open", path_, errno);
      ::close(fd);
    } else {
      errno = 0;
      while (struct dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))) entries.push_back({n, e->d_type});
        errno = 0;
      }
      if (errno != 0) {
        listErr = Error::Sys("readdirent", path_, errno);
        ::closedir(dir);
        dir = nullptr;
      }
    }
    if (listErr) {
      const WalkEntry again{self.path, self.name, self.type, self.depth, true, self.dirFd, self.relative};
      if (fn_(again, listErr) == WalkAction::Stop) stop(listErr);
      return;
    }
    std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });

    int dfd = ::dirfd(dir);
    if (self.depth + 1 >= kHeldLevels) {
      ::closedir(dir);
      dir = nullptr;
      dfd = AT_FDCWD;
    }
    const std::size_t base = path_.size();
    const bool slash = base > 0 && path_.back() == '/';
    for (const Listed& ent : entries) {
      path_.resize(base);
      if (!slash) path_ += '/';
      path_ += ent.name;
      const char* rel = dfd == AT_FDCWD ? path_.c_str() : ent.name.c_str();
      WalkEntry child{path_, ent.name, EntryType::Other, self.depth + 1, false, dfd, rel};
      switch (ent.dtype) {
        case DT_DIR: child.type = EntryType::Directory; break;
        case DT_REG: child.type = EntryType::Regular; break;
        case DT_LNK: child.type = EntryType::Link; break;
        case DT_UNKNOWN: {
          struct stat st{};
          if (::fstatat(dfd, rel, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            Error e = Error::Sys("lstat", path_, errno);
            if (fn_(child, e) == WalkAction::Stop) stop(e);
            if (stopped_) break;
            continue;
          }
          child.type = typeOfMode(st.st_mode);
          break;
        }
        default: child.type = EntryType::Other;
      }
      const WalkAction a = fn_(child, Error());
      if (a == WalkAction::Stop) stopped_ = true;
      if (stopped_) break;
      if (a == WalkAction::SkipDir || !child.isDir()) continue;
      const int cfd = ::openat(dfd, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      walkFolder(child, cfd, cfd < 0 ? errno : 0);
      if (stopped_) break;
    }
    path_.resize(base);
    if (dir) ::closedir(dir);
  }

  void stop(const Error& e) {
    stopped_ = true;
    err_ = e;
  }

  const WalkFunc& fn_;
  std::string path_;
  bool stopped_ = false;
  Error err_;
};

}  // namespace

Error WalkVault(const std::string& root, const WalkFunc& fn, WalkOptions options) {
  return Walker(fn, root).run(options);
}

}  // namespace keyfern
