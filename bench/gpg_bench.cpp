// SPDX-License-Identifier: GPL-3.0-or-later
// OpenPGP provider timings over the committed legacy keyrings (tests/fixtures/gpg), each
// operation whole: the provider reads the keyring files every time (it re-parses them only
// when their content changed). BM_DecryptFileNewProvider also makes the provider each time,
// so nothing parsed is kept; BM_DecryptFileInSession decrypts in a session that holds the key
// unlocked (what a vault migration does per file). BM_Gpg1DecryptProcess runs `gpg1 --decrypt`
// on the same file as a process, in the same run.
//
//   build/bench/gpg_bench                      Google Benchmark run
//   build/bench/gpg_bench --decrypt-once DIR FILE PASSPHRASE
//                                              one decryption as a whole process (for hyperfine)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "GPGProvider.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace keyfern;

constexpr const char* kPassphrase = "fixture-passphrase";

fs::path Fixtures() { return fs::path(KEYFERN_SOURCE_DIR) / "tests" / "fixtures" / "gpg"; }

int RunQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The protected keyring pair (Alice's RSA-2048 key) copied with owner-only permissions,
// and a gpg1 homedir holding the same key.
struct Setup {
  fs::path dir, keyrings, gpg1Home, message;
  std::shared_ptr<GPGProvider> provider;

  Setup() {
    char tmpl[] = "/tmp/keyfern-gpg-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    keyrings = dir / "keyrings";
    gpg1Home = dir / "gpg1";
    fs::create_directory(keyrings);
    fs::create_directory(gpg1Home);
    fs::permissions(gpg1Home, fs::perms::owner_all);
    for (const char* name : {"secring.gpg", "pubring.gpg"}) {
      fs::copy_file(Fixtures() / "protected" / name, keyrings / name);
      fs::permissions(keyrings / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    message = dir / "message.gpg";
    fs::copy_file(Fixtures() / "alice-gpg1.gpg", message);
    RunQuiet({"gpg1", "--homedir", gpg1Home.string(), "--batch", "--import", (keyrings / "secring.gpg").string()});
    provider = NewGPGProvider((keyrings / "secring.gpg").string(), (keyrings / "pubring.gpg").string()).value;
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_DecryptFile(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) {
    auto r = s.provider->ReadEncryptedBytesFromFile(s.message.string(), kPassphrase);
    if (!r) state.SkipWithError(r.err.Message().c_str());
    benchmark::DoNotOptimize(r.value.data());
  }
}
BENCHMARK(BM_DecryptFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptFileNewProvider(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) {
    auto p = NewGPGProvider((s.keyrings / "secring.gpg").string(), (s.keyrings / "pubring.gpg").string());
    auto r = p.value->ReadEncryptedBytesFromFile(s.message.string(), kPassphrase);
    if (!r) state.SkipWithError(r.err.Message().c_str());
    benchmark::DoNotOptimize(r.value.data());
  }
}
BENCHMARK(BM_DecryptFileNewProvider)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptFileInSession(benchmark::State& state) {
  auto& s = S();
  auto session = s.provider->OpenSession(kPassphrase);
  for (auto _ : state) {
    auto r = session->ReadEncryptedBytesFromFile(s.message.string());
    if (!r) state.SkipWithError(r.err.Message().c_str());
    benchmark::DoNotOptimize(r.value.data());
  }
}
BENCHMARK(BM_DecryptFileInSession)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gpg1DecryptProcess(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) {
    int rc = RunQuiet({"gpg1", "--homedir", s.gpg1Home.string(), "--batch", "--quiet", "--no-tty", "--passphrase",
                       kPassphrase, "-o", "/dev/null", "--decrypt", s.message.string()});
    if (rc != 0) state.SkipWithError("gpg1 --decrypt failed");
  }
}
BENCHMARK(BM_Gpg1DecryptProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TestPassword(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) {
    if (!s.provider->TestPassword(kPassphrase)) state.SkipWithError("TestPassword false");
  }
}
BENCHMARK(BM_TestPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetFileMetadata(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) {
    auto m = s.provider->GetFileMetadata(s.message.string());
    if (!m || m->Recipients.size() != 1) state.SkipWithError("metadata");
  }
}
BENCHMARK(BM_GetFileMetadata)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncryptFor(benchmark::State& state) {
  auto& s = S();
  auto fprs = s.provider->GetRecipients();
  Bytes plain = ToBytes("a small secret\nwith a second line\n");
  for (auto _ : state) {
    auto r = s.provider->EncryptFor(plain, {fprs.at(0)});
    if (!r) state.SkipWithError(r.err.Message().c_str());
  }
}
BENCHMARK(BM_EncryptFor)->Unit(benchmark::kMillisecond)->UseRealTime();

int DecryptOnce(const char* dir, const char* file, const char* passphrase) {
  auto p = NewGPGProvider(std::string(dir) + "/secring.gpg", std::string(dir) + "/pubring.gpg");
  if (!p) {
    std::fprintf(stderr, "%s\n", p.err.Message().c_str());
    return 1;
  }
  auto r = p.value->ReadEncryptedBytesFromFile(file, passphrase);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.err.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--decrypt-once") == 0) return DecryptOnce(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
