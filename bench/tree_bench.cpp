// SPDX-License-Identifier: GPL-3.0-or-later
// The vault tree's folder walk, sort, index and search on synthetic vaults, with
// `find` over the same tree in the same run for comparison.
//   tree_bench [benchmark flags]     run the benchmarks (vaults made under $TMPDIR)
//   tree_bench --make DIR N          make a vault of about N entries in DIR
//   tree_bench --walk DIR            one readTreeData of DIR (for hyperfine)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <sys/wait.h>

#include "TreeVault.h"
#include "lib/TreeData.h"
#include "lib/TreeIndex.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Vaults {
  fs::path base;
  std::map<std::size_t, fs::path> byCount;
  Vaults() {
    base = fs::temp_directory_path() / ("keyfern-tree-bench-" + std::to_string(getpid()));
    fs::create_directories(base);
  }
  ~Vaults() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  const fs::path& get(std::size_t n) {
    auto it = byCount.find(n);
    if (it != byCount.end()) return it->second;
    const fs::path p = base / std::to_string(n);
    fs::create_directories(p);
    keyfern::bench::MakeTreeVault(p, n);
    return byCount.emplace(n, p).first->second;
  }
};

Vaults& vaults() {
  static Vaults v;
  return v;
}

void BM_readTreeData(benchmark::State& state) {
  const std::string root = vaults().get(static_cast<std::size_t>(state.range(0))).string();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto r = keyfern::readTreeData(root);
    if (!r.ok()) state.SkipWithError(r.err.Message().c_str());
    entries = 0;
    for (const auto& [k, v] : r.value) entries += v.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

// `find` over the same vault, as a child process with its output discarded.
void BM_find(benchmark::State& state) {
  const std::string root = vaults().get(static_cast<std::size_t>(state.range(0))).string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    char* argv[] = {const_cast<char*>("find"), const_cast<char*>(root.c_str()), nullptr};
    if (posix_spawnp(&pid, "find", &fa, nullptr, argv, environ) != 0) state.SkipWithError("find not found");
    int st = 0;
    waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_sortTreeData(benchmark::State& state) {
  auto r = keyfern::readTreeData(vaults().get(static_cast<std::size_t>(state.range(0))).string());
  for (auto _ : state) {
    state.PauseTiming();
    keyfern::TreeMap m = r.value;  // in walk order (by name), as the walk hands it over
    for (auto& [k, v] : m) std::sort(v.begin(), v.end());
    state.ResumeTiming();
    keyfern::sortTreeData(m);
    benchmark::DoNotOptimize(m);
  }
}

void BM_buildIndex(benchmark::State& state) {
  const std::string root = vaults().get(static_cast<std::size_t>(state.range(0))).string();
  auto r = keyfern::readTreeData(root);
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    keyfern::TreeMap m = r.value;
    state.ResumeTiming();
    keyfern::TreeIndex idx(root, std::move(m));
    bytes = idx.memoryBytes();
    benchmark::DoNotOptimize(idx);
  }
  state.counters["index_bytes"] = static_cast<double>(bytes);
}

// One keystroke of the search: the view for a query over the whole index.
void BM_filter(benchmark::State& state, const char* query) {
  const std::string root = vaults().get(static_cast<std::size_t>(state.range(0))).string();
  auto r = keyfern::readTreeData(root);
  keyfern::TreeIndex idx(root, std::move(r.value));
  std::int32_t shown = 0;
  for (auto _ : state) {
    auto v = idx.filter(query);
    shown = v.childCount(0);
    benchmark::DoNotOptimize(v);
  }
  state.counters["top_rows"] = shown;
}

BENCHMARK(BM_find)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_readTreeData)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sortTreeData)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_buildIndex)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_filter, one_letter_l, "l")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_filter, pq, "pq")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_filter, site_17, "site-17")->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--make") == 0) {
    std::filesystem::create_directories(argv[2]);
    std::printf("%zu\n", keyfern::bench::MakeTreeVault(argv[2], std::strtoull(argv[3], nullptr, 10)));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--walk") == 0) {
    auto r = keyfern::readTreeData(argv[2]);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.err.Message().c_str());
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
