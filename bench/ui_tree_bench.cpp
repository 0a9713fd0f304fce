// SPDX-License-Identifier: GPL-3.0-or-later
// The vault tree widget over a 100,000-entry vault: loading it, one search keystroke end to end
// (view, model reset, opening the branches) and the memory the loaded tree holds.
// Runs on the offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QThread>
#include <QThreadPool>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "ProcessStats.h"
#include "TreeVault.h"
#include "ui/FileTree.h"

namespace {

namespace fs = std::filesystem;

struct Loaded {
  fs::path root;
  std::unique_ptr<keyfern::ui::FileTree> tree;
  long rssDelta = 0;
  std::size_t indexBytes = 0;

  Loaded() {
    root = fs::temp_directory_path() / ("keyfern-ui-tree-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    keyfern::bench::MakeTreeVault(root, 100000);
    tree = std::move(keyfern::ui::NewFileTree(nullptr).value);
    tree->UIObject->resize(400, 900);
    tree->UIObject->show();
    QCoreApplication::processEvents();
    const long before = keyfern::bench::ResidentBytes();
    tree->LoadDirectory(root.string());
    while (tree->IsLoading()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      QThread::msleep(5);
    }
    QCoreApplication::processEvents();
    rssDelta = keyfern::bench::ResidentBytes() - before;
    indexBytes = tree->allData().memoryBytes();
  }
  ~Loaded() {
    tree.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::unique_ptr<Loaded> g_loaded;
Loaded& loaded() {
  if (!g_loaded) g_loaded = std::make_unique<Loaded>();
  return *g_loaded;
}

// Each iteration types or deletes one character, so every one is a real change.
void BM_keystroke(benchmark::State& state, const char* shorter, const char* longer) {
  Loaded& l = loaded();
  bool lng = false;
  for (auto _ : state) {
    lng = !lng;
    l.tree->uiSearch->setText(lng ? longer : shorter);
    QCoreApplication::processEvents();  // the view lays out and paints
  }
  l.tree->uiSearch->clear();
  state.counters["entries"] = static_cast<double>(l.tree->allData().size() - 1);
}

void BM_loadedTreeMemory(benchmark::State& state) {
  Loaded& l = loaded();
  for (auto _ : state) benchmark::DoNotOptimize(l.tree->allData().size());
  state.counters["index_MiB"] = static_cast<double>(l.indexBytes) / (1 << 20);
  state.counters["rss_growth_MiB"] = static_cast<double>(l.rssDelta) / (1 << 20);
}

// Loading the whole vault into the widget again: the walk on its worker, the index, the
// model and the first layout. Process CPU time, since most of it runs on the worker.
void BM_loadVault(benchmark::State& state) {
  Loaded& l = loaded();
  for (auto _ : state) {
    l.tree->LoadDirectory(l.root.string());
    while (l.tree->IsLoading()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      QThread::msleep(1);
    }
    QCoreApplication::processEvents();
  }
}

BENCHMARK(BM_loadedTreeMemory)->Iterations(1);
BENCHMARK(BM_loadVault)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_keystroke, site_17_to_site_170, "site-17", "site-170")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_keystroke, empty_to_p, "", "p")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_keystroke, p_to_pq, "p", "pq")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_keystroke, group0_to_group07, "group0", "group07")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_loaded.reset();  // widgets go before the application
  QThreadPool::globalInstance()->waitForDone();
  return 0;
}
