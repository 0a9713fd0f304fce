#include "VaultWalk.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <vector>

#include "ScopeGuard.h"

namespace keyfern {

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

namespace {

Result<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Error::Sys("open", dir, errno);
  auto closer = ScopeExit([d] { ::closedir(d); });
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  if (errno != 0) return Error::Sys("readdirent", dir, errno);
  std::sort(names.begin(), names.end());
  return names;
}

struct Stopped {
  bool stop = false;
  Error err;
};

void walk(const std::string& path, const struct stat& st, const WalkFunc& fn, Stopped& s) {
  WalkAction a = fn(path, st, Error());
  if (a == WalkAction::Stop) {
    s.stop = true;
    return;
  }
  if (a == WalkAction::SkipDir || !S_ISDIR(st.st_mode)) return;

  auto names = listNames(path);
  if (!names) {
    if (fn(path, st, names.err) == WalkAction::Stop) {
      s.stop = true;
      s.err = names.err;
    }
    return;
  }
  const std::string prefix = path.size() && path.back() == '/' ? path : path + "/";
  for (const std::string& n : names.value) {
    const std::string child = prefix + n;
    struct stat cst{};
    if (::lstat(child.c_str(), &cst) != 0) {
      Error e = Error::Sys("lstat", child, errno);
      if (fn(child, cst, e) == WalkAction::Stop) {
        s.stop = true;
        s.err = e;
        return;
      }
      continue;
    }
    walk(child, cst, fn, s);
    if (s.stop) return;
  }
}

}  // namespace

Error WalkVault(const std::string& root, const WalkFunc& fn) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) {
    Error e = Error::Sys("lstat", root, errno);
    fn(root, st, e);
    return e;
  }
  Stopped s;
  walk(root, st, fn, s);
  return s.err;
}

}  // namespace keyfern
