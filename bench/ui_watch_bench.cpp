// SPDX-License-Identifier: GPL-3.0-or-later
// Watching a 100,000-entry vault for changes by other programs: what the watches cost at
// start-up (time, memory) and how long an outside change takes to show as a row of the tree.
// Runs on the offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QThread>
#include <QThreadPool>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

#include "ProcessStats.h"
#include "TreeVault.h"
#include "lib/TreeData.h"
#include "lib/TreeIndex.h"
#include "ui/FileTree.h"
#include "ui/VaultWatcher.h"

namespace {

namespace fs = std::filesystem;

struct Vault {
  fs::path root;
  Vault() {
    root = fs::temp_directory_path() / ("keyfern-ui-watch-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    keyfern::bench::MakeTreeVault(root, 100000);
  }
  ~Vault() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};
std::unique_ptr<Vault> g_vault;
Vault& vault() {
  if (!g_vault) g_vault = std::make_unique<Vault>();
  return *g_vault;
}

std::vector<std::string> foldersOf(const keyfern::TreeIndex& index) {
  std::vector<std::string> out{index.rootPath()};
  for (std::int32_t id = 1; id < index.size(); ++id)
    if (index.node(id).branch) out.push_back(index.node(id).path);
  return out;
}

// Setting up (and tearing down) the watches on every shown folder: the start-up cost.
void BM_watchEveryFolder(benchmark::State& state) {
  auto map = keyfern::readTreeData(vault().root.string());
  keyfern::TreeIndex index(vault().root.string(), std::move(map.value));
  const std::vector<std::string> folders = foldersOf(index);
  long rss = 0;
  double longest = 0;  // the longest single pass of the event loop spent on watches
  for (auto _ : state) {
    keyfern::ui::FolderWatcher w;
    const long before = keyfern::bench::ResidentBytes();
    auto t0 = std::chrono::steady_clock::now();
    const bool ok = w.WatchFolders(folders);
    for (;;) {
      longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      if (w.Settled()) break;
      t0 = std::chrono::steady_clock::now();
      QCoreApplication::processEvents();
    }
    rss = keyfern::bench::ResidentBytes() - before;
    if (!ok) state.SkipWithError("over the watch budget");
    benchmark::DoNotOptimize(w.Watched());
  }
  state.counters["longest_pass_ms"] = longest * 1000;
  state.counters["folders"] = static_cast<double>(folders.size());
  state.counters["budget"] = static_cast<double>(keyfern::ui::FolderWatcher::WatchBudget());
  state.counters["rss_growth_KiB"] = static_cast<double>(rss) / 1024;
}

// Loading the vault into the tree until it is shown, with its folders watched (arg 1) and
// without (arg 0: a budget of one watch, so the tree falls back to reloading on activation):
// the difference is what watching adds until the tree is shown. Watches past the first batch
// are added in later passes of the event loop, after the tree is shown: their whole cost is
// BM_watchEveryFolder's. Peak memory is the process's high-water
// mark; the kernel's own memory for the watches (about 1 KiB each) is not in it.
void BM_loadVault(benchmark::State& state) {
  const bool watch = state.range(0) != 0;
  // One load first, untimed, so neither side pays for the first run's warm-up.
  static const bool warmed = [] {
    auto tree = std::move(keyfern::ui::NewFileTree(nullptr).value);
    tree->LoadDirectory(vault().root.string());
    while (tree->IsLoading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    tree.reset();
    QThreadPool::globalInstance()->waitForDone();
    return true;
  }();
  (void)warmed;
  keyfern::ui::FolderWatcher::SetBudgetForTesting(watch ? 0 : 1);
  double cpu = 0;
  for (auto _ : state) {
    auto tree = std::move(keyfern::ui::NewFileTree(nullptr).value);
    const double cpu0 = keyfern::bench::CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    tree->LoadDirectory(vault().root.string());
    while (tree->IsLoading()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(1);
    }
    QCoreApplication::processEvents();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpu += keyfern::bench::CpuSeconds() - cpu0;
    if (tree->IsWatching() != watch) state.SkipWithError("watching not as asked");
    tree.reset();
    QThreadPool::globalInstance()->waitForDone();
  }
  keyfern::ui::FolderWatcher::SetBudgetForTesting(0);
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000 / static_cast<double>(state.iterations()));
  state.counters["maxrss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}

// A file written by another program, until the tree shows it: the watch's event, the
// coalescing delay, the walk of the whole vault on a worker and the model reset.
void BM_outsideChangeToRow(benchmark::State& state) {
  auto tree = std::move(keyfern::ui::NewFileTree(nullptr).value);
  tree->UIObject->resize(400, 900);
  tree->UIObject->show();
  const double cpu0 = keyfern::bench::CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  tree->LoadDirectory(vault().root.string());
  while (tree->IsLoading()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  QCoreApplication::processEvents();
  const double startup = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double startupCpu = keyfern::bench::CpuSeconds() - cpu0;
  if (!tree->IsWatching()) state.SkipWithError("not watching");
  int n = 0;
  for (auto _ : state) {
    const std::string file = (vault().root / "group06" / "Site-3" / ("outside-" + std::to_string(n++) + ".pq")).string();
    const auto start = std::chrono::steady_clock::now();
    if (!(std::ofstream(file) << "x")) {
      state.SkipWithError("cannot write the outside file");
      break;
    }
    auto shown = [&] {
      const auto& all = tree->allData();
      for (std::int32_t id = all.size() - 1; id > 0; --id)
        if (all.node(id).path == file) return true;
      return false;
    };
    while (!shown()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      QThread::msleep(1);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    while (tree->IsLoading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  state.counters["load_with_watches_s"] = startup;
  state.counters["load_with_watches_cpu_s"] = startupCpu;
  tree.reset();
  QThreadPool::globalInstance()->waitForDone();
}

BENCHMARK(BM_loadVault)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_watchEveryFolder)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_outsideChangeToRow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QThreadPool::globalInstance()->waitForDone();
  g_vault.reset();
  return 0;
}
