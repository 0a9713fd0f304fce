// SPDX-License-Identifier: GPL-3.0-or-later
#include "ImportRun.h"

#include <sys/stat.h>

#include <cerrno>

#include "FileOps.h"
#include "ImportText.h"
#include "ScopeGuard.h"
#include "Security.h"

namespace keyfern::import {

namespace {

// Creates the folders of rel below root (mode 0700), refusing anything but real folders
// on the way (a link or a file where a folder should be).
Error makeFolders(const std::string& root, const std::string& rel) {
  std::string at = root;
  for (const std::string& el : Split(rel, '/')) {
    if (el.empty()) continue;
    at += "/" + el;
    struct stat st{};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error::New("not a folder: " + at.substr(root.size() + 1));
      continue;
    }
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys("mkdir", at, errno);
  }
  return {};
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Error WriteImportedFile(const std::string& path, const Bytes& data) { return WriteAtomic(path, data); }

ImportReport RunImport(const ImportPlan& plan, const ImportedData& data, const ImportTarget& target, Progress* progress) {
  ImportReport r;
  r.skipped = plan.skipped;
  if (progress) progress->SetTotal(plan.toWrite);
  std::size_t seen = 0;
  for (const PlannedItem& item : plan.items) {
    if (!item.write) continue;
    if (progress && progress->Cancelled()) {
      r.cancelled = true;
      r.notReached = plan.toWrite - seen;
      break;
    }
    ++seen;
    auto step = ScopeExit([&] {
      if (progress) progress->Step();
    });
    const std::string rel = item.Rel();
    auto fail = [&](const std::string& why) {
      ++r.failed;
      r.failures.push_back(rel + ": " + why);
    };
    if (item.entry >= data.entries.size()) {
      fail("no such entry");
      continue;
    }
    if (Error e = makeFolders(plan.root, item.folder)) {
      fail(e.Message());
      continue;
    }
    const std::string path = plan.root + "/" + rel;
    const bool replacing = !item.clashWith.empty();
    struct stat st{};
    if (!replacing && ::lstat(path.c_str(), &st) == 0) {
      // Someone wrote this name since the preview: theirs stays.
      fail("a file of this name appeared since the preview; it was left alone");
      continue;
    }
    std::string text = RenderEntryText(data.entries[item.entry]);
    Bytes plain(text.begin(), text.end());
    BurnString(text);
    auto ct = target.provider->EncryptFor(plain, target.recipients);
    Burn(plain);
    if (!ct) {
      fail(ct.err.Message());
      continue;
    }
    auto wipeCt = ScopeExit([&] { Burn(ct.value); });
    // Replacing: a copy of an existing .pq goes to the trash first and the new file then
    // replaces it in one rename; an existing .gpg of the same name is trashed afterwards.
    std::string trashCopy;
    bool replacesPq = false, trashFailed = false;
    for (const std::string& old : item.clashWith) {
      if (old != rel) continue;
      auto copied = CopyToTrash(plan.root, plan.root + "/" + old);
      if (!copied) {
        fail("keeping the existing secret in the trash: " + copied.err.Message());
        trashFailed = true;
        break;
      }
      trashCopy = copied.value;
      replacesPq = true;
    }
    if (trashFailed) continue;
    if (Error e = WriteImportedFile(path, ct.value)) {
      if (!trashCopy.empty()) (void)DiscardTrashCopy(trashCopy);
      fail(e.Message());
      continue;
    }
    for (const std::string& old : item.clashWith) {
      if (old == rel) continue;
      if (Error e = MoveToTrash(plan.root, plan.root + "/" + old))
        r.failures.push_back(old + ": could not be moved to the trash: " + e.Message());
    }
    ++r.written;
    if (replacing || replacesPq) ++r.replaced;
    if (item.renamed) ++r.renamed;
    r.written_paths.push_back(rel);
  }
  return r;
}

std::string DescribeReport(const ImportReport& r) {
  std::string s = "Imported " + plural(r.written, "secret", "secrets");
  if (r.replaced) s += " (" + std::to_string(r.replaced) + " replaced, the old versions are in the trash)";
  if (r.renamed) s += "; " + std::to_string(r.renamed) + " renamed to avoid a clash";
  if (r.skipped) s += "; " + std::to_string(r.skipped) + " skipped";
  if (r.failed) s += "; " + std::to_string(r.failed) + " failed";
  if (r.cancelled) s += "; cancelled, " + std::to_string(r.notReached) + " not imported";
  return s + ".";
}

}  // namespace keyfern::import
