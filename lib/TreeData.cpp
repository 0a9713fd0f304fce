// SPDX-License-Identifier: GPL-3.0-or-later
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

#include "FileOps.h"
#include "VaultWalk.h"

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
  // Names are mostly ASCII: lowered in one pass, without decoding.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(name);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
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

// The sort key of one child: priority, folders first, then the lower-cased name (lowered on the
// fly for ASCII names, computed once for others), then the name itself.
struct SortKey {
  int score;
  bool file;
  bool ascii;
  std::string_view name;
  std::string lower;  // only for names that are not ASCII
  std::uint32_t index;
};

SortKey sortKey(std::string_view name, bool file, std::uint32_t index) {
  SortKey k{priorityScore(name), file, true, name, {}, index};
  k.ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!k.ascii) k.lower = lowerName(name);
  return k;
}

unsigned char lowerAt(const SortKey& k, std::size_t i) {
  if (!k.ascii) return static_cast<unsigned char>(k.lower[i]);
  const unsigned char c = static_cast<unsigned char>(k.name[i]);
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool sortsBefore(const SortKey& a, const SortKey& b) {
  if (a.score != b.score) return a.score < b.score;
  if (a.file != b.file) return !a.file;
  const std::size_t na = a.ascii ? a.name.size() : a.lower.size();
  const std::size_t nb = b.ascii ? b.name.size() : b.lower.size();
  for (std::size_t i = 0; i < na && i < nb; ++i) {
    const unsigned char x = lowerAt(a, i), y = lowerAt(b, i);
    if (x != y) return x < y;
  }
  if (na != nb) return na < nb;
  return a.name < b.name;  // a fixed order for names equal but for case
}

// Sorts one folder's children; isFile(i) tells whether child i is a file.
template <typename IsFile>
void sortChildren(std::vector<std::string>& children, IsFile&& isFile, std::vector<SortKey>& keys,
                  std::vector<std::string>& sorted) {
  if (children.size() < 2) return;
  keys.clear();
  keys.reserve(children.size());
  for (std::uint32_t i = 0; i < children.size(); ++i) keys.push_back(sortKey(LastElement(children[i]), isFile(i), i));
  std::sort(keys.begin(), keys.end(), sortsBefore);
  sorted.clear();
  sorted.reserve(children.size());
  for (const SortKey& k : keys) sorted.push_back(std::move(children[k.index]));
  children.swap(sorted);
}

bool endsWithJson(std::string_view name) { return name.size() >= 5 && name.substr(name.size() - 5) == ".json"; }

// The tree's side of the vault walk: which entries are shown and in which folder's list.
struct TreeWalker {
  std::string rootName;
  bool removeTempFiles = false;
  TreeMap map;
  // The shown folders open along the current path: at each depth the folder's list and which of
  // its children are files. A folder's list is sorted as soon as the walk has left it.
  struct Open {
    std::vector<std::string>* list;
    std::vector<bool> files;
  };
  std::vector<Open> open;
  int hiddenDepth = -1;  // depth of the hidden folder being gone through, if any
  std::vector<SortKey> keys;
  std::vector<std::string> sorted;

  // Sorts the lists of the open folders from the given depth on and closes them.
  void closeFrom(std::size_t depth) {
    while (open.size() > depth) {
      Open& o = open.back();
      sortChildren(*o.list, [&o](std::uint32_t i) { return static_cast<bool>(o.files[i]); }, keys, sorted);
      open.pop_back();
    }
  }

  bool hidden(std::string_view name) const { return name != rootName && name.front() == '.' && name != ".trash"; }

  WalkAction visit(const WalkEntry& e, const Error& err) {
    if (hiddenDepth >= 0 && (e.depth > hiddenDepth || (e.depth == hiddenDepth && e.listingFailed))) {
      // Inside a hidden folder, entered only to remove stale temporary files: nothing there is
      // shown, and what cannot be read there is passed over.
      if (!err && !e.isDir() && IsTempFileName(e.name)) (void)SecureDelete(e.path);
      return WalkAction::Continue;
    }
    hiddenDepth = -1;
    if (err) return WalkAction::Stop;
    if (e.depth == 0) {
      if (e.isDir()) open.push_back({&map[e.path], {}});
      return WalkAction::Continue;
    }
    if (hidden(e.name)) {
      if (!removeTempFiles) return WalkAction::SkipDir;
      if (e.isDir()) hiddenDepth = e.depth;
      else if (IsTempFileName(e.name)) (void)SecureDelete(e.path);
      return WalkAction::Continue;
    }
    if (!e.isDir()) {
      if (IsTempFileName(e.name)) {
        if (removeTempFiles) (void)SecureDelete(e.path);
        return WalkAction::Continue;
      }
      if (endsWithJson(e.name) && e.path.find(".trash") != std::string::npos) return WalkAction::Continue;
    }
    const std::size_t depth = static_cast<std::size_t>(e.depth);
    closeFrom(depth);
    Open& parent = open[depth - 1];
    parent.list->push_back(e.path);
    parent.files.push_back(!e.isDir());
    // Element references survive rehashing.
    if (e.isDir()) open.push_back({&map[e.path], {}});
    return WalkAction::Continue;
  }
};

}  // namespace

Result<TreeMap> readTreeData(const std::string& rootPath, bool removeTempFiles) {
  TreeWalker w;
  w.rootName = std::string(LastElement(rootPath));
  w.removeTempFiles = removeTempFiles;
  // The root itself may be a link to the vault folder; nothing below it is followed.
  Error e = WalkVault(
      rootPath, [&w](const WalkEntry& entry, const Error& err) { return w.visit(entry, err); },
      WalkOptions{.followRootLink = true});
  if (e) return e;
  w.closeFrom(0);
  return std::move(w.map);
}

void sortTreeData(TreeMap& map) {
  std::vector<SortKey> keys;
  std::vector<std::string> sorted;
  for (auto& entry : map) {
    // A plain reference: clang 14 cannot capture a structured binding in a lambda.
    auto& children = entry.second;
    sortChildren(children, [&](std::uint32_t i) { return !map.contains(children[i]); }, keys, sorted);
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
