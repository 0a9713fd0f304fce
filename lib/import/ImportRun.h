// SPDX-License-Identifier: GPL-3.0-or-later
// Writing a confirmed import plan into the vault: each entry is rendered, encrypted to
// the chosen recipients and written atomically, one after the other, so that a cancel or
// a failure leaves every file either complete or untouched.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Bytes.h"
#include "Error.h"
#include "ImportPlan.h"
#include "ImportedEntry.h"
#include "Progress.h"
#include "Provider.h"

namespace keyfern::import {

struct ImportTarget {
  ProviderPtr provider;                 // the age provider that encrypts the new files
  std::vector<std::string> recipients;  // its own keys and the contacts ticked in the preview
};

struct ImportReport {
  std::size_t written = 0;   // new files, renamed ones included
  std::size_t replaced = 0;  // of those, how many replaced a secret (which went to the trash)
  std::size_t renamed = 0;
  std::size_t skipped = 0;   // passed over by the plan
  std::size_t failed = 0;
  bool cancelled = false;
  std::size_t notReached = 0;  // left after a cancel
  std::vector<std::string> failures;  // "Email/GitHub.pq: reason"
  std::vector<std::string> written_paths;  // relative paths, in order
};

// The one place an import writes a vault file (an atomic replace of path by data).
Error WriteImportedFile(const std::string& path, const Bytes& data);

// Several entries in flight at once: each file's write waits for its own flush to the disk,
// and the file system commits concurrent flushes together. The caller starts the extra
// workers (the core starts no threads of its own): `start` runs a task on another thread.
struct ImportWorkers {
  int count = 1;  // entries in flight, the calling thread's included
  std::function<void(std::function<void()>)> start;
};

// Writes the plan's entries. progress, when given, gets the total and a step per entry;
// a cancel stops after the entries in progress (one per worker). With workers the order in
// which files appear is not the plan's; the report lists them in the plan's order.
ImportReport RunImport(const ImportPlan& plan, const ImportedData& data, const ImportTarget& target,
                       Progress* progress = nullptr, const ImportWorkers& workers = {});

// A short, human summary of a report ("Imported 12 secrets; 2 skipped; ...").
std::string DescribeReport(const ImportReport& r);

}  // namespace keyfern::import
