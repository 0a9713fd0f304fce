// SPDX-License-Identifier: GPL-3.0-or-later
#include "ImportPlan.h"

#include <sys/stat.h>

#include <set>

#include "ImportText.h"

namespace keyfern::import {

namespace {

constexpr std::size_t kMaxNameBytes = 200;

// Replaces bytes that do not form valid UTF-8 with "_".
std::string validUtf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n > 0 && i + n <= s.size() && ValidUtf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.push_back('_');
      ++i;
    }
  }
  return out;
}

// Cuts at most `max` bytes without splitting a character.
std::string cutUtf8(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

std::string cleanName(std::string_view in) {
  std::string s = validUtf8(in);
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') c = '-';
    else if (u < 0x20 || u == 0x7F) c = ' ';
  }
  s = Trim(s);
  std::size_t lead = 0;
  while (lead < s.size() && (s[lead] == '.' || s[lead] == ' ')) ++lead;
  s.erase(0, lead);
  s = Trim(cutUtf8(s, kMaxNameBytes));
  if (s.empty()) s = "untitled";
  return s;
}

bool exists(const std::string& p, bool* isDir = nullptr) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (isDir) *isDir = S_ISDIR(st.st_mode);
  return true;
}

bool emptyEntry(const ImportedEntry& e) {
  if (e.verbatim) return false;
  return e.password.empty() && e.username.empty() && e.urls.empty() && e.fields.empty() && e.notes.empty() &&
         e.totp.empty();
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

}  // namespace

std::string SafeName(std::string_view title) { return cleanName(title); }

std::string SafeFolderName(std::string_view name, bool atVaultTop) {
  std::string s = cleanName(name);
  if (atVaultTop && s == "recipients") s = "recipients (imported)";
  return s;
}

std::string RenderEntryText(const ImportedEntry& e) {
  if (e.verbatim) return e.body;
  std::string t = e.password;
  auto line = [&](std::string_view l) {
    t.push_back('\n');
    t.append(l);
  };
  if (!e.username.empty()) line("user: " + e.username);
  for (const std::string& u : e.urls) line("url: " + u);
  for (const auto& [k, v] : e.fields) line((k.empty() ? std::string("field") : k) + ": " + v);
  if (!e.totp.empty()) line(e.totp);
  if (!e.notes.empty()) line(e.notes);
  return t;
}

Result<ImportPlan> BuildImportPlan(const ImportedData& data, const std::string& root, const std::string& intoIn,
                                   ClashPolicy policy) {
  ImportPlan plan;
  plan.root = root;
  plan.policy = policy;
  // The target folder, element by element: inside the vault, never the trash or contacts.
  std::string into;
  for (const std::string& el : Split(intoIn, '/')) {
    if (el.empty() || el == ".") continue;
    if (el == "..") return Error::New("the folder to import into must be inside the vault");
    if (into.empty() && (el == ".trash" || el == "recipients"))
      return Error::New("cannot import into the vault's " + std::string(el == ".trash" ? "trash" : "contacts folder"));
    into = join(into, el);
  }
  plan.into = into;
  plan.notices = data.notices;
  std::set<std::string> taken;  // relative paths of files this plan writes
  for (std::size_t i = 0; i < data.entries.size(); ++i) {
    const ImportedEntry& e = data.entries[i];
    PlannedItem item;
    item.entry = i;
    std::string folder = into;
    for (const std::string& g : e.group) folder = join(folder, SafeFolderName(g, folder.empty()));
    item.folder = folder;
    const std::string stem = SafeName(e.title);
    const std::string display = join(folder, stem);
    if (!e.attachments.empty()) {
      std::string names;
      for (const std::string& a : e.attachments) names += (names.empty() ? "" : ", ") + a;
      plan.attachments.push_back(display + ": " + std::to_string(e.attachments.size()) +
                                 (e.attachments.size() == 1 ? " attachment" : " attachments") +
                                 " not imported (" + names + ")");
    }
    if (e.inRecycleBin) {
      item.skipReason = "in the recycle bin";
      item.name = stem + ".pq";
      ++plan.skipped;
      ++plan.recycled;
      plan.items.push_back(std::move(item));
      continue;
    }
    if (emptyEntry(e)) {
      item.skipReason = "empty entry";
      item.name = stem + ".pq";
      ++plan.skipped;
      plan.items.push_back(std::move(item));
      continue;
    }
    // Two entries of one name in one folder: the later ones become "name (2)", ...
    auto onDisk = [&](const std::string& s, std::vector<std::string>* found, bool* dir) {
      bool any = false;
      for (const char* ext : {".pq", ".gpg"}) {
        bool isDir = false;
        const std::string rel = join(folder, s + ext);
        if (exists(root + "/" + rel, &isDir)) {
          any = true;
          if (found) found->push_back(rel);
          if (isDir && dir) *dir = true;
        }
      }
      return any;
    };
    std::string name = stem;
    for (int n = 2; taken.count(join(folder, name + ".pq")); ++n) name = stem + " (" + std::to_string(n) + ")";
    std::vector<std::string> existing;
    bool dirInTheWay = false;
    if (onDisk(name, &existing, &dirInTheWay)) {
      item.clash = true;
      ++plan.clashes;
      if (policy == ClashPolicy::Skip) {
        item.skipReason = "a secret of this name exists";
        item.name = name + ".pq";
        ++plan.skipped;
        plan.items.push_back(std::move(item));
        continue;
      }
      if (policy == ClashPolicy::Replace && !dirInTheWay) {
        item.clashWith = existing;
      } else {
        const std::string base = name;
        for (int n = 2; onDisk(name, nullptr, nullptr) || taken.count(join(folder, name + ".pq")); ++n)
          name = base + " (" + std::to_string(n) + ")";
        item.renamed = true;
      }
    }
    item.name = name + ".pq";
    item.write = true;
    taken.insert(item.Rel());
    ++plan.toWrite;
    ++plan.perFolder[folder];
    plan.items.push_back(std::move(item));
  }
  return plan;
}

}  // namespace keyfern::import
