// Auditing a vault of 10,000 files: one 512-byte read per file and two Identify calls.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "AgeProvider.h"
#include "GPGProvider.h"
#include "Migration.h"

namespace fs = std::filesystem;
using namespace keyfern;

namespace {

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

void BM_AuditVault10k(benchmark::State& state) {
  Vault v(10000);
  for (auto _ : state) {
    auto r = AuditVault(v.root.string(), v.gpg, v.age);
    if (!r.ok() || r->TotalFiles != 10000) state.SkipWithError("audit failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AuditVault10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
