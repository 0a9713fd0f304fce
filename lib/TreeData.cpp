#include "TreeData.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyfern {

int priorityScore(std::string_view name) {
  if (name == ".trash") return 0;
  if (name == "recipients") return 1;
  return 2;
}

namespace {

locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void encodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string lowerName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = decodeUtf8(name, i, cp);
    if (n == 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    encodeUtf8(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8Locale())), out);
    i += n;
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view p = path.substr(i, j - i);
    i = j + 1;
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(p);
      }
      continue;
    }
    parts.push_back(p);
  }
  size_t len = rooted ? 1 : 0;
  for (std::string_view p : parts) len += p.size() + 1;
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out(len - 1, '/');
  size_t at = rooted ? 1 : 0;
  for (std::string_view p : parts) {
    p.copy(out.data() + at, p.size());
    at += p.size() + 1;
  }
  return out;
}

std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

namespace {

struct DirEntry {
  std::string name;
  unsigned char type;
};

std::string joinPath(const std::string& dir, std::string_view name) {
  const bool slash = !dir.empty() && dir.back() == '/';
  std::string p(dir.size() + (slash ? 0 : 1) + name.size(), '/');
  dir.copy(p.data(), dir.size());
  name.copy(p.data() + p.size() - name.size(), name.size());
  return p;
}

// Reads one folder's entries (without "." and ".."), sorted by name. One descriptor
// is open at a time, so the depth of the vault is not bounded by the descriptor limit.
Error listFolder(const std::string& dir, std::vector<DirEntry>& out) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", dir, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    return Error::Sys("open", dir, e);
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))) out.push_back({n, e->d_type});
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error::Sys("readdirent", dir, err);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {};
}

struct Walker {
  std::string rootName;
  TreeMap map;

  bool hidden(std::string_view name) const { return name != rootName && name.front() == '.' && name != ".trash"; }

  Error walkFolder(const std::string& dir) {
    std::vector<DirEntry> entries;
    if (Error e = listFolder(dir, entries)) return e;
    // Element references survive rehashing, so the list is looked up once.
    std::vector<std::string>& list = map[dir];
    list.reserve(entries.size());
    for (DirEntry& ent : entries) {
      if (hidden(ent.name)) continue;
      std::string child = joinPath(dir, ent.name);
      bool isDir;
      if (ent.type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) return Error::Sys("lstat", child, errno);
        isDir = S_ISDIR(st.st_mode);
      } else {
        isDir = ent.type == DT_DIR;
      }
      if (!isDir && ent.name.size() >= 5 && ent.name.compare(ent.name.size() - 5, 5, ".json") == 0 &&
          child.find(".trash") != std::string::npos) {
        continue;
      }
      list.push_back(child);
      if (isDir) {
        map.try_emplace(child);
        if (Error e = walkFolder(child)) return e;
      }
    }
    return {};
  }
};

}  // namespace

Result<TreeMap> readTreeData(const std::string& rootPath) {
  Walker w;
  w.rootName = std::string(LastElement(rootPath));
  // The root itself may be a link to the vault folder; nothing below it is followed.
  struct stat st {};
  if (::stat(rootPath.c_str(), &st) != 0) return Error::Sys("lstat", rootPath, errno);
  if (!S_ISDIR(st.st_mode)) return TreeMap{};
  w.map.try_emplace(rootPath);
  if (Error e = w.walkFolder(rootPath)) return e;
  sortTreeData(w.map);
  return std::move(w.map);
}

void sortTreeData(TreeMap& map) {
  struct Key {
    int score;
    bool file;
    std::string lower;
    std::string_view name;
    std::string* path;
  };
  std::vector<Key> keys;
  std::vector<std::string> sorted;
  for (auto& [dir, children] : map) {
    if (children.size() < 2) continue;
    keys.clear();
    keys.reserve(children.size());
    for (std::string& c : children) {
      const std::string_view name = LastElement(c);
      keys.push_back({priorityScore(name), !map.contains(c), lowerName(name), name, &c});
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (a.score != b.score) return a.score < b.score;
      if (a.file != b.file) return !a.file;
      if (a.lower != b.lower) return a.lower < b.lower;
      return a.name < b.name;  // a fixed order for names equal but for case
    });
    sorted.clear();
    sorted.reserve(children.size());
    for (Key& k : keys) sorted.push_back(std::move(*k.path));
    children.swap(sorted);
  }
}

TreeRowStyle treeRowStyle(std::string_view path, bool branch) {
  const std::string_view name = LastElement(path);
  if (branch) {
    if (name == "recipients") return {"account", "systemAction"};
    if (name == ".trash") return {"delete", "systemAction"};
    return {"folder", ""};
  }
  if (path.find("/.trash/") != std::string_view::npos) return {"history", ""};
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : lowerName(name.substr(dot));
  if (ext == ".pq") return {"file", "success"};
  // The extension check is case-sensitive for these two, as the table says.
  const std::string_view rawExt = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if ((rawExt == ".gpg" || rawExt == ".txt") && path.find("/recipients/") == std::string_view::npos) return {"file", "warning"};
  return {"fileText", ""};
}

}  // namespace keyfern
