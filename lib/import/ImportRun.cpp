// SPDX-License-Identifier: GPL-3.0-or-later
#include "ImportRun.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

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

namespace {

// What one entry came to.
struct Outcome {
  bool done = false, written = false, replaced = false, renamed = false;
  std::vector<std::string> failures;
};

void writeOne(const ImportPlan& plan, const PlannedItem& item, const ImportedData& data, const ImportTarget& target,
              std::mutex& trashMutex, Outcome& out) {
  const std::string rel = item.Rel();
  auto fail = [&](const std::string& why) { out.failures.push_back(rel + ": " + why); };
  if (item.entry >= data.entries.size()) return fail("no such entry");
  if (Error e = makeFolders(plan.root, item.folder)) return fail(e.Message());
  const std::string path = plan.root + "/" + rel;
  const bool replacing = !item.clashWith.empty();
  struct stat st{};
  if (!replacing && ::lstat(path.c_str(), &st) == 0)
    // Someone wrote this name since the preview: theirs stays.
    return fail("a file of this name appeared since the preview; it was left alone");
  std::string text = RenderEntryText(data.entries[item.entry]);
  Bytes plain(text.begin(), text.end());
  BurnString(text);
  auto ct = target.provider->EncryptFor(plain, target.recipients);
  Burn(plain);
  if (!ct) return fail(ct.err.Message());
  auto wipeCt = ScopeExit([&] { Burn(ct.value); });
  // Replacing: a copy of an existing .pq goes to the trash first and the new file then
  // replaces it in one rename; an existing .gpg of the same name is trashed afterwards.
  // The trash's names are made one at a time.
  std::string trashCopy;
  for (const std::string& old : item.clashWith) {
    if (old != rel) continue;
    std::lock_guard<std::mutex> lock(trashMutex);
    auto copied = CopyToTrash(plan.root, plan.root + "/" + old);
    if (!copied) return fail("keeping the existing secret in the trash: " + copied.err.Message());
    trashCopy = copied.value;
  }
  if (Error e = WriteImportedFile(path, ct.value)) {
    if (!trashCopy.empty()) (void)DiscardTrashCopy(trashCopy);
    return fail(e.Message());
  }
  for (const std::string& old : item.clashWith) {
    if (old == rel) continue;
    std::lock_guard<std::mutex> lock(trashMutex);
    if (Error e = MoveToTrash(plan.root, plan.root + "/" + old))
      out.failures.push_back(old + ": could not be moved to the trash: " + e.Message());
  }
  out.written = true;
  out.replaced = replacing;
  out.renamed = item.renamed;
}

}  // namespace

ImportReport RunImport(const ImportPlan& plan, const ImportedData& data, const ImportTarget& target,
                       Progress* progress, const ImportWorkers& workers) {
  ImportReport r;
  r.skipped = plan.skipped;
  std::vector<const PlannedItem*> todo;
  for (const PlannedItem& item : plan.items)
    if (item.write) todo.push_back(&item);
  if (progress) progress->SetTotal(todo.size());
  std::vector<Outcome> outcomes(todo.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex trashMutex;
  // Each worker takes the next entry until none is left or a stop was asked for.
  auto work = [&] {
    for (;;) {
      if (progress && progress->Cancelled()) {
        stopped = true;
        return;
      }
      const std::size_t i = next.fetch_add(1);
      if (i >= todo.size()) return;
      writeOne(plan, *todo[i], data, target, trashMutex, outcomes[i]);
      outcomes[i].done = true;
      if (progress) progress->Step();
    }
  };
  const int extra = workers.start ? std::max(0, workers.count - 1) : 0;
  std::mutex m;
  std::condition_variable cv;
  int running = extra;
  for (int w = 0; w < extra; ++w)
    workers.start([&] {
      work();
      std::lock_guard<std::mutex> lock(m);
      if (--running == 0) cv.notify_all();
    });
  work();
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return running == 0; });
  }
  for (std::size_t i = 0; i < todo.size(); ++i) {
    const Outcome& o = outcomes[i];
    if (!o.done) {
      ++r.notReached;
      continue;
    }
    if (o.written) {
      ++r.written;
      if (o.replaced) ++r.replaced;
      if (o.renamed) ++r.renamed;
      r.written_paths.push_back(todo[i]->Rel());
    } else {
      ++r.failed;
    }
    r.failures.insert(r.failures.end(), o.failures.begin(), o.failures.end());
  }
  r.cancelled = stopped && r.notReached > 0;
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
