// SPDX-License-Identifier: GPL-3.0-or-later
#include "PassStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "ImportText.h"
#include "Security.h"

namespace keyfern::import {

namespace {

struct Found {
  std::vector<std::string> group;
  std::string name;  // without the extension
  std::string path;
};

// Names in a folder, sorted; hidden ones left out.
std::vector<std::pair<std::string, bool>> listFolder(const std::string& dir) {
  std::vector<std::pair<std::string, bool>> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* ent = ::readdir(d)) {
    const std::string n = ent->d_name;
    if (n.empty() || n[0] == '.') continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) out.emplace_back(n, true);
    else if (S_ISREG(st.st_mode)) out.emplace_back(n, false);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void walk(const std::string& dir, std::vector<std::string>& group, const std::string& ext, std::vector<Found>& out,
          int depth) {
  if (depth > 64) return;
  for (const auto& [name, isDir] : listFolder(dir)) {
    if (isDir) {
      group.push_back(name);
      walk(dir + "/" + name, group, ext, out, depth + 1);
      group.pop_back();
    } else if (EndsWith(name, ext) && name.size() > ext.size()) {
      out.push_back({group, name.substr(0, name.size() - ext.size()), dir + "/" + name});
    }
  }
}

bool hasEntry(const std::string& folder, const char* marker, const std::string& ext) {
  struct stat st{};
  if (::stat((folder + "/" + marker).c_str(), &st) == 0) return true;
  std::vector<std::string> group;
  std::vector<Found> found;
  walk(folder, group, ext, found, 0);
  return !found.empty();
}

bool isFolder(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool LooksLikePassStore(const std::string& folder) { return isFolder(folder) && hasEntry(folder, ".gpg-id", ".gpg"); }

bool LooksLikePassageStore(const std::string& folder) {
  return isFolder(folder) && hasEntry(folder, ".age-recipients", ".age");
}

Result<ImportedData> ReadPasswordStore(const std::string& folder, const std::string& extension,
                                       const StoreDecrypt& decrypt, const std::string& formatName, Progress* progress) {
  if (!isFolder(folder)) return Error::New("not a folder: " + folder);
  std::vector<std::string> group;
  std::vector<Found> found;
  walk(folder, group, extension, found, 0);
  if (found.empty()) return Error::New("the folder holds no " + extension + " files");
  if (progress) progress->SetTotal(found.size());
  ImportedData d;
  d.format = formatName;
  Error first;
  std::size_t failed = 0;
  for (const Found& f : found) {
    if (progress && progress->Cancelled()) {
      d.Wipe();
      return Error::New("cancelled");
    }
    auto plain = decrypt(f.path);
    if (progress) progress->Step();
    std::string rel;
    for (const std::string& g : f.group) rel += g + "/";
    rel += f.name + extension;
    if (!plain) {
      Burn(plain.value);
      ++failed;
      if (!first) first = Error::Wrap(rel, plain.err);
      d.notices.push_back(rel + ": could not be decrypted (" + plain.err.Message() + ")");
      continue;
    }
    ImportedEntry e;
    e.group = f.group;
    e.title = f.name;
    e.verbatim = true;
    e.body.assign(plain.value.begin(), plain.value.end());
    Burn(plain.value);
    d.entries.push_back(std::move(e));
  }
  if (failed == found.size()) return first;
  return d;
}

}  // namespace keyfern::import
