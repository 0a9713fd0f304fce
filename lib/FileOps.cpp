// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileOps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits.h>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ScopeGuard.h"
#include "Security.h"
#include "VaultWalk.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace keyfern {

namespace {

constexpr std::string_view kTmpMarker = ".tmp.";
constexpr std::size_t kWipeBlock = 4096;
// Upper bound for name attempts (temporary names, trash suffixes); never reached in practice.
constexpr int kMaxAttempts = 10000;

// The last path element, trailing separators ignored ("a/b/" -> "b", "" -> ".", "///" -> "/").
std::string baseName(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return p;
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Lexically clean: repeated separators, "." and ".." elements resolved.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The folder holding the path's last element ("a/b" -> "a", "b" -> ".").
std::string dirName(const std::string& p) {
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(p.substr(0, slash + 1));
}

Result<std::string> absPath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  std::vector<char> buf(PATH_MAX);
  if (!getcwd(buf.data(), buf.size())) return Error::Sys("getwd", "", errno);
  return cleanPath(std::string(buf.data()) + "/" + p);
}

// Inside or equal, whole elements compared: /a/vault-old is not inside /a/vault.
bool isWithin(const std::string& root, const std::string& p) {
  if (p == root) return true;
  const std::string prefix = root == "/" ? root : root + "/";
  return p.compare(0, prefix.size(), prefix) == 0;
}

bool exists(const std::string& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0;
}

// Creates the folder and its missing parents, each with mode 0700.
Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::Sys("mkdir", path, ENOTDIR);
  }
  const std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = mkdirAll(parent, mode)) return e;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::Sys("mkdir", path, err);
  }
  // The umask may have taken owner bits away.
  (void)chmod(path.c_str(), mode);
  return Error();
}

Error writeAll(int fd, const std::string& name, const Bytes& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", name, errno);
    }
    if (n == 0) return Error::Sys("write", name, EIO);
    off += static_cast<std::size_t>(n);
  }
  return Error();
}

Error closeFd(int fd, const std::string& name) {
  // Linux releases the descriptor even when close reports an error; never retry.
  if (close(fd) != 0 && errno != EINTR) return Error::Sys("close", name, errno);
  return Error();
}

Error renameError(const std::string& from, const std::string& to, int err) {
  return Error::Sys("rename", from + " " + to, err);
}

// The atomic write; with noReplace the final rename refuses an existing target. fill
// writes the content into the open temporary file.
template <typename Fill>
Error writeAtomicWith(const std::string& path, bool noReplace, Fill&& fill) {
  const std::string dir = dirName(path);
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0) return Error::Sys("stat", dir, errno);

  // "<name>.tmp.<n>" beside the target, in the same folder.
  const std::string prefix = path + std::string(kTmpMarker);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::uint32_t r = 0;
    if (Error e = RandomBytes(&r, sizeof r)) return Error::Wrap("create temp", e);
    tmp = prefix + std::to_string(r);
    fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Error::Wrap("create temp", Error::Sys("open", tmp, errno));

  // From here every way out wipes and removes the temporary name.
  auto cleanup = ScopeExit([&] { (void)SecureDelete(tmp); });

  if (Error e = fill(fd, tmp)) {
    close(fd);
    return Error::Wrap("write", e);
  }
  if (fsync(fd) != 0) {
    const int err = errno;
    close(fd);
    return Error::Wrap("sync", Error::Sys("sync", tmp, err));
  }
  if (Error e = closeFd(fd, tmp)) return Error::Wrap("close", e);
  if (chmod(tmp.c_str(), 0600) != 0) return Error::Wrap("chmod", Error::Sys("chmod", tmp, errno));

  if (noReplace) {
    if (Error e = RenameNoReplace(tmp, path)) return Error::Wrap("atomic rename", e);
  } else if (rename(tmp.c_str(), path.c_str()) != 0) {
    return Error::Wrap("atomic rename", renameError(tmp, path, errno));
  }
  // The name is gone now; nothing left to wipe, and never touch a newcomer of that name.
  cleanup.Dismiss();
  return Error();
}

Error writeAtomic(const std::string& path, const Bytes& data, bool noReplace) {
  return writeAtomicWith(path, noReplace, [&](int fd, const std::string& tmp) { return writeAll(fd, tmp, data); });
}

// Local time pieces for trash names and sidecars.
struct LocalNow {
  std::string stamp;    // 20240131_235959
  std::string rfc3339;  // 2024-01-31T23:59:59+01:00, "Z" for UTC
};

LocalNow localNow() {
  const std::time_t now = std::time(nullptr);
  struct tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  char when[48];
  std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string rfc = when;
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    rfc += "Z";
  } else {
    const long a = off < 0 ? -off : off;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    rfc += zone;
  }
  return {stamp, rfc};
}

// Appends a JSON string literal. Invalid UTF-8 becomes U+FFFD, since JSON cannot carry it.
void appendJsonString(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence, rejecting overlong forms, surrogates and values above U+10FFFF.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool valid = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        valid = false;
      }
    }
    if (!valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  out += '"';
}

Result<std::string> readWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", path, errno);
  auto closer = ScopeExit([fd] { close(fd); });
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Error WriteAtomic(const std::string& path, const Bytes& data) { return writeAtomic(path, data, false); }

bool fileReadable(const std::string& filename) {
  struct stat st{};
  if (lstat(filename.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  const int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  // A link that leads to a folder is a folder too.
  const bool isDir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  close(fd);
  return !isDir;
}

Result<int> openFileForWiping(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for writing must not wait for a reader.
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::Sys("open", path, errno);
  return fd;
}

Error SecureDelete(const std::string& path) {
  auto removePath = [&]() -> Error {
    if (remove(path.c_str()) != 0) return Error::Sys("remove", path, errno);
    return Error();
  };
  Result<int> opened = openFileForWiping(path);
  if (!opened) return removePath();  // a symbolic link goes here: the link is removed, its target untouched
  const int fd = opened.value;

  struct stat st{};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return Error::Sys("stat", path, err);
  }
  if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint8_t block[kWipeBlock];
    std::uint64_t count = 0;
    while (count < size) {
      (void)RandomBytes(block, sizeof block);
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kWipeBlock, size - count));
      const ssize_t n = write(fd, block, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      count += static_cast<std::uint64_t>(n);
    }
    (void)fsync(fd);
  }
  close(fd);
  return removePath();
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Error();
  }
  int err = errno;
  if (err == ENOSYS || (err == EINVAL && exists(from) && !exists(to))) {
    // The file system cannot rename without replacing: files are linked (which refuses
    // an existing name) then unlinked; folders fall back to a check before the rename.
    struct stat st{};
    if (lstat(from.c_str(), &st) != 0) return renameError(from, to, errno);
    if (!S_ISDIR(st.st_mode)) {
      if (link(from.c_str(), to.c_str()) == 0) {
        (void)unlink(from.c_str());
        return Error();
      }
      if (errno == EEXIST) return renameError(from, to, EEXIST);
    }
    if (exists(to)) return renameError(from, to, EEXIST);
    if (rename(from.c_str(), to.c_str()) == 0) return Error();
    err = errno;
  }
  return renameError(from, to, err);
}

std::string MarshalTrashMetadata(const TrashMetadata& m) {
  std::string out = "{\n  \"original_path\": ";
  appendJsonString(out, m.OriginalPath);
  out += ",\n  \"trashed_at\": ";
  appendJsonString(out, m.TrashedAt);
  out += "\n}";
  return out;
}

Result<TrashMetadata> UnmarshalTrashMetadata(const std::string& json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  if (!doc.is_object()) return Error::New("sidecar is not a JSON object");
  TrashMetadata m;
  struct Field {
    const char* key;
    std::string* out;
  };
  for (const Field& f : {Field{"original_path", &m.OriginalPath}, Field{"trashed_at", &m.TrashedAt}}) {
    const auto it = doc.find(f.key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Error::New(std::string("field ") + f.key + " is not a string");
    *f.out = it->get<std::string>();
  }
  return m;
}

namespace {

// The path a sidecar records: relative to the vault root when the item lies inside it, so
// the record stays true when the vault is moved or synced elsewhere; otherwise as given.
std::string recordedPath(const std::string& vaultRoot, const std::string& targetPath) {
  Result<std::string> root = absPath(vaultRoot);
  Result<std::string> target = absPath(targetPath);
  if (!root || !target || *target == *root || !isWithin(*root, *target)) return targetPath;
  return target->substr(root->size() == 1 ? 1 : root->size() + 1);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether itemName is what trashing an entry named originalName gives: stem, ".", the
// timestamp 20240131_235959 (perhaps with "_<n>"), extension.
bool isTrashedNameOf(std::string_view itemName, std::string_view originalName) {
  const auto dot = originalName.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : originalName.substr(dot);
  const std::string_view stem = originalName.substr(0, originalName.size() - ext.size());
  if (itemName.size() < stem.size() + 1 + ext.size()) return false;
  if (itemName.substr(0, stem.size()) != stem || itemName[stem.size()] != '.') return false;
  if (itemName.substr(itemName.size() - ext.size()) != ext) return false;
  std::string_view stamp = itemName.substr(stem.size() + 1, itemName.size() - stem.size() - 1 - ext.size());
  if (stamp.size() < 15 || !allDigits(stamp.substr(0, 8)) || stamp[8] != '_' || !allDigits(stamp.substr(9, 6)))
    return false;
  stamp.remove_prefix(15);
  return stamp.empty() || (stamp[0] == '_' && allDigits(stamp.substr(1)));
}

bool isFolder(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> elementsOf(const std::string& cleanAbsolute) {
  std::vector<std::string> out;
  std::size_t i = 1;
  while (i < cleanAbsolute.size()) {
    std::size_t j = cleanAbsolute.find('/', i);
    if (j == std::string::npos) j = cleanAbsolute.size();
    out.push_back(cleanAbsolute.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Where a trashed item goes back to, inside root (absolute and clean). A relative record
// is taken against root. An absolute record inside root is used as it is. One from another
// place (the vault was moved, or synced from another machine) is mapped to the same place
// inside this vault, provided its last element is the item's own original name: the part
// after an element named like this vault's folder, or else the longest tail whose folder
// exists here. Nothing ever leads outside root.
Result<std::string> restoreTarget(const std::string& root, const std::string& trashPath, const std::string& recorded) {
  const Error outside = Error::New("security violation: restore path is outside vault root");
  std::string original;
  if (recorded.front() != '/') {
    original = cleanPath(root + "/" + recorded);
  } else if (isWithin(root, cleanPath(recorded))) {
    original = cleanPath(recorded);
  } else {
    const std::vector<std::string> parts = elementsOf(cleanPath(recorded));
    if (parts.empty() || !isTrashedNameOf(baseName(trashPath), parts.back())) return outside;
    auto tail = [&](std::size_t from) {
      std::string rel;
      for (std::size_t k = from; k < parts.size(); ++k) rel += (rel.empty() ? "" : "/") + parts[k];
      return cleanPath(root + "/" + rel);
    };
    const std::string rootName = baseName(root);
    std::vector<std::size_t> afterRootName;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k)
      if (parts[k] == rootName) afterRootName.push_back(k + 1);
    for (std::size_t from : afterRootName) {
      if (isFolder(dirName(tail(from)))) {
        original = tail(from);
        break;
      }
    }
    if (original.empty() && !afterRootName.empty()) original = tail(afterRootName.front());
    for (std::size_t from = 0; original.empty() && from < parts.size(); ++from) {
      if (from + 1 == parts.size() || isFolder(dirName(tail(from)))) original = tail(from);
    }
  }
  if (original == root || !isWithin(root, original)) return outside;
  return original;
}

// Finds the trashed name for targetPath, writes its sidecar and lets place put the item
// there; place fails with EEXIST when the name was taken meanwhile. Returns the item's
// path in the trash.
template <typename Place>
Result<std::string> trashItem(const std::string& vaultRoot, const std::string& targetPath, Place&& place) {
  if (vaultRoot.empty() || targetPath.empty()) return Error::New("invalid paths for trash operation");
  const std::string base = baseName(targetPath);
  if (targetPath == vaultRoot || cleanPath(targetPath) == cleanPath(vaultRoot) || base == ".trash") {
    return Error::New("cannot trash the system directories");
  }

  const std::string trashDir = vaultRoot + "/.trash";
  if (Error e = mkdirAll(trashDir, 0700)) return Error::Wrap("create trash dir", e);

  const auto dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  const std::string stem = base.substr(0, base.size() - ext.size());
  const LocalNow now = localNow();
  const TrashMetadata meta{recordedPath(vaultRoot, targetPath), now.rfc3339};
  const Bytes sidecar = ToBytes(MarshalTrashMetadata(meta));

  // Two items trashed within one second share the timestamp: the later one takes the
  // first free suffix. Neither the item nor its sidecar ever replaces an existing entry.
  for (int n = 0; n < kMaxAttempts; ++n) {
    const std::string stamp = n == 0 ? now.stamp : now.stamp + "_" + std::to_string(n);
    const std::string dest = trashDir + "/" + stem + "." + stamp + ext;
    const std::string side = dest + ".json";
    if (exists(dest) || exists(side)) continue;

    if (Error e = writeAtomic(side, sidecar, true)) {
      if (e.IsErrno(EEXIST)) continue;
      return Error::Wrap("failed to create trash sidecar", e);
    }
    Error placed = place(dest);
    if (!placed) return dest;
    // The sidecar is ours and describes nothing now.
    (void)unlink(side.c_str());
    // Someone took the name between the check and the move: try the next one.
    if (placed.IsErrno(EEXIST)) continue;
    return placed;
  }
  return Error::New("no free name in trash for " + base);
}

// Copies everything from `from` (read from its start) into the open descriptor.
Error copyAll(int from, const std::string& fromName, int to, const std::string& toName) {
  if (lseek(from, 0, SEEK_SET) != 0) return Error::Sys("seek", fromName, errno);
  std::vector<std::uint8_t> buf(65536);
  auto wipe = ScopeExit([&] { Burn(buf); });
  for (;;) {
    const ssize_t n = read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", fromName, errno);
    }
    if (n == 0) return Error();
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      const ssize_t w = write(to, buf.data() + off, static_cast<std::size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::Sys("write", toName, errno);
      }
      if (w == 0) return Error::Sys("write", toName, EIO);
      off += static_cast<std::size_t>(w);
    }
  }
}

}  // namespace

Error MoveToTrash(const std::string& vaultRoot, const std::string& targetPath) {
  return trashItem(vaultRoot, targetPath, [&](const std::string& dest) { return RenameNoReplace(targetPath, dest); })
      .err;
}

Result<std::string> CopyToTrash(const std::string& vaultRoot, const std::string& targetPath) {
  const int src = open(targetPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (src < 0) return Error::Sys("open", targetPath, errno);
  auto closer = ScopeExit([src] { close(src); });
  struct stat st{};
  if (fstat(src, &st) != 0) return Error::Sys("stat", targetPath, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("copy to trash: not a regular file: " + targetPath);
  return trashItem(vaultRoot, targetPath, [&](const std::string& dest) {
    return writeAtomicWith(dest, true, [&](int fd, const std::string& tmp) -> Error {
      if (Error e = copyAll(src, targetPath, fd, tmp)) return e;
      // The copy keeps the original's times, as a moved item would.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      (void)futimens(fd, times);
      return Error();
    });
  });
}

Error DiscardTrashCopy(const std::string& trashPath) {
  Error e = SecureDelete(trashPath);
  if (unlink((trashPath + ".json").c_str()) != 0 && !e && errno != ENOENT) {
    e = Error::Sys("remove", trashPath + ".json", errno);
  }
  return e;
}

Error RestoreFromTrash(const std::string& vaultRoot, const std::string& trashPath) {
  const std::string sidePath = trashPath + ".json";
  Result<std::string> raw = readWholeFile(sidePath);
  if (!raw) return Error::Wrap("trash sidecar not found", raw.err);
  Result<TrashMetadata> meta = UnmarshalTrashMetadata(*raw);
  if (!meta) return Error::Wrap("corrupt trash sidecar", meta.err);
  if (meta->OriginalPath.empty()) {
    return Error::Wrap("corrupt trash sidecar", Error::New("original_path is missing or empty"));
  }

  Result<std::string> root = absPath(vaultRoot);
  if (!root) return root.err;
  Result<std::string> original = restoreTarget(*root, trashPath, meta->OriginalPath);
  if (!original) return original.err;

  if (exists(*original)) return Error::New("restore target already exists: " + *original);
  if (Error e = mkdirAll(dirName(*original), 0700)) return Error::Wrap("could not recreate original directory", e);
  if (Error e = RenameNoReplace(trashPath, *original)) {
    if (e.IsErrno(EEXIST)) return Error::New("restore target already exists: " + *original);
    return Error::Wrap("restore failed", e);
  }
  (void)unlink(sidePath.c_str());
  return Error();
}

bool IsTempFileName(std::string_view name) {
  const auto pos = name.rfind(kTmpMarker);
  if (pos == std::string_view::npos) return false;
  const std::size_t digits = pos + kTmpMarker.size();
  if (digits == name.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(digits), name.end(),
                     [](char ch) { return ch >= '0' && ch <= '9'; });
}

void CleanupTempFiles(const std::string& root) {
  // The root itself may be reached through a link; links below it are not followed.
  // Unreadable folders and entries are passed over; the walk never stops early.
  (void)WalkVault(
      root,
      [](const WalkEntry& e, const Error& err) {
        if (!err && !e.isDir() && IsTempFileName(e.name)) (void)SecureDelete(e.path);
        return WalkAction::Continue;
      },
      WalkOptions{.followRootLink = true});
}

}  // namespace keyfern
