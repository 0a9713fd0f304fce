// SPDX-License-Identifier: GPL-3.0-or-later
// Vault core at scale: auditing 10,000 files, and migrating 1,000 legacy files to age.
//
// BM_MigrateVault1000_*: a fresh copy of a vault of 1,000 small gpg1-made files for the
// passphrase-protected RSA-2048 fixture key (10 folders of 100), migrated with MigrateVault by
// providers made afresh for each run. BM_Gpg1AgeShellLoop1000 does the same by hand as a
// user would today, in the same run: one shell process whose loop runs
// `gpg1 --decrypt FILE | age -r RECIPIENT -o NEW && rm FILE` for every legacy file.
// Both ends leave the same vault (the X25519 variant encrypts to the same recipient as age).
// The cpu_s counter is the CPU time of everything the run did: this process for MigrateVault,
// the shell and its children for the loop.
//
//   build/bench/migration_bench --benchmark_filter=Migrate\|Loop --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AgeProvider.h"
#include "GPGProvider.h"
#include "Migration.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace keyfern;

namespace {

constexpr const char* kPassphrase = "fixture-passphrase";
constexpr int kLegacyFiles = 1000;

struct Vault {
  fs::path root;
  std::shared_ptr<AgeProvider> age;
  std::shared_ptr<GPGProvider> gpg;

  explicit Vault(int files) {
    root = fs::temp_directory_path() / ("keyfern-audit-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const fs::path id = root / ".." / ("keyfern-audit-bench-id-" + std::to_string(::getpid()));
    GeneratePQIdentity(id.string(), "");
    age = NewAgeProvider(id.string(), "").value;
    fs::remove(id);
    gpg = std::make_shared<GPGProvider>("/nonexistent/secring.gpg", "/nonexistent/pubring.gpg");
    Bytes ageFile = age->EncryptFor(ToBytes("secret"), {}).value;
    for (int i = 0; i < files; ++i) {
      const fs::path dir = root / ("folder" + std::to_string(i / 100));
      fs::create_directories(dir);
      const bool legacy = i % 10 == 0;
      std::ofstream out(dir / ("item" + std::to_string(i) + (legacy ? ".gpg" : ".pq")), std::ios::binary);
      if (legacy) out << "\x85\x01\x0c" << std::string(200, 'x');
      else out.write(reinterpret_cast<const char*>(ageFile.data()), static_cast<std::streamsize>(ageFile.size()));
    }
  }
  ~Vault() { fs::remove_all(root); }
};

void BM_AuditVault(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  Vault v(files);
  for (auto _ : state) {
    auto r = AuditVault(v.root.string(), v.gpg, v.age);
    if (!r.ok() || r->TotalFiles != files) state.SkipWithError("audit failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AuditVault)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Migration -------------------------------------------------------------------------

int Run(std::vector<std::string> args, const std::string& out = "/dev/null") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The keyrings, a gpg1 homedir with the same key, an X25519 identity (age-keygen) and a
// hybrid one, and a template vault of legacy files made by gpg1 in one --multifile run.
struct Legacy {
  fs::path dir, keyrings, gpg1Home, template_, work, x25519Id, pqId, loop;
  std::string recipient;
  bool ok = false;

  Legacy() {
    char tmpl[] = "/tmp/keyfern-migrate-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    keyrings = dir / "keyrings";
    gpg1Home = dir / "gpg1";
    template_ = dir / "template";
    work = dir / "vault";
    for (const auto& d : {keyrings, gpg1Home}) {
      fs::create_directory(d);
      fs::permissions(d, fs::perms::owner_all);
    }
    const fs::path fixtures = fs::path(KEYFERN_SOURCE_DIR) / "tests" / "fixtures" / "gpg" / "protected";
    for (const char* name : {"secring.gpg", "pubring.gpg"}) {
      fs::copy_file(fixtures / name, keyrings / name);
      fs::permissions(keyrings / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    for (const char* name : {"secring.gpg", "pubring.gpg"}) {
      Run({"gpg1", "--homedir", gpg1Home.string(), "--batch", "--quiet", "--import", (keyrings / name).string()});
    }
    x25519Id = dir / "x25519.txt";
    pqId = dir / "pq.txt";
    if (Run({"age-keygen", "-o", x25519Id.string()}) != 0) return;
    fs::permissions(x25519Id, fs::perms::owner_read | fs::perms::owner_write);
    Run({"age-keygen", "-y", x25519Id.string()}, (dir / "recipient.txt").string());
    recipient = ReadLine(dir / "recipient.txt");
    if (GeneratePQIdentity(pqId.string(), "")) return;

    std::vector<std::string> args = {"gpg1", "--homedir", gpg1Home.string(), "--batch", "--quiet", "--yes",
                                     "--trust-model", "always", "-r", "alice@example.org", "--multifile", "--encrypt"};
    for (int i = 0; i < kLegacyFiles; ++i) {
      const fs::path folder = template_ / ("folder" + std::to_string(i / 100));
      fs::create_directories(folder);
      const fs::path plain = folder / ("site-" + std::to_string(i));
      std::ofstream(plain) << "password-" << i << "\nuser: someone" << i << "@example.org\nnotes\n";
      args.push_back(plain.string());
    }
    if (Run(args) != 0) return;
    for (int i = 0; i < kLegacyFiles; ++i) {
      fs::remove(template_ / ("folder" + std::to_string(i / 100)) / ("site-" + std::to_string(i)));
    }

    loop = dir / "loop.sh";
    std::ofstream(loop) << "set -e\n"
                        << "find \"$1\" -name '*.gpg' -not -path '*/.*' | while IFS= read -r f; do\n"
                        << "  gpg1 --homedir \"$2\" --batch --quiet --no-tty --passphrase \"$3\" -o - --decrypt \"$f\""
                        << " | age -r \"$4\" -o \"${f%.gpg}.pq\"\n"
                        << "  rm \"$f\"\n"
                        << "done\n";
    ok = true;
  }
  ~Legacy() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void FreshVault() {
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::copy(template_, work, fs::copy_options::recursive);
  }
  int Count(const std::string& ext) const {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(work)) n += e.path().extension() == ext;
    return n;
  }
};

Legacy& L() {
  static Legacy l;
  return l;
}

void Migrate(benchmark::State& state, const fs::path& identity) {
  auto& l = L();
  if (!l.ok) {
    state.SkipWithError("setup failed (needs gpg1 and age-keygen)");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    l.FreshVault();
    double before = CpuSeconds(RUSAGE_SELF);
    state.ResumeTiming();
    auto gpg = NewGPGProvider((l.keyrings / "secring.gpg").string(), (l.keyrings / "pubring.gpg").string());
    auto age = NewAgeProvider(identity.string(), "");
    if (!gpg || !age) {
      state.SkipWithError("providers");
      return;
    }
    if (Error e = MigrateVault(l.work.string(), gpg.value, age.value, kPassphrase)) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    state.PauseTiming();
    cpu += CpuSeconds(RUSAGE_SELF) - before;
    if (l.Count(".pq") != kLegacyFiles || l.Count(".gpg") != 0) state.SkipWithError("vault not migrated");
    state.ResumeTiming();
  }
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void BM_MigrateVault1000_X25519(benchmark::State& state) { Migrate(state, L().x25519Id); }
BENCHMARK(BM_MigrateVault1000_X25519)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_MigrateVault1000_Hybrid(benchmark::State& state) { Migrate(state, L().pqId); }
BENCHMARK(BM_MigrateVault1000_Hybrid)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Gpg1AgeShellLoop1000(benchmark::State& state) {
  auto& l = L();
  if (!l.ok) {
    state.SkipWithError("setup failed (needs gpg1 and age-keygen)");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    l.FreshVault();
    double before = CpuSeconds(RUSAGE_CHILDREN);
    state.ResumeTiming();
    int rc = Run({"bash", l.loop.string(), l.work.string(), l.gpg1Home.string(), kPassphrase, l.recipient});
    state.PauseTiming();
    cpu += CpuSeconds(RUSAGE_CHILDREN) - before;
    if (rc != 0 || l.Count(".pq") != kLegacyFiles || l.Count(".gpg") != 0) state.SkipWithError("shell loop failed");
    state.ResumeTiming();
  }
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Gpg1AgeShellLoop1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
