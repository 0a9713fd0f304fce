// SPDX-License-Identifier: GPL-3.0-or-later
// The age provider's hot paths: unlocking an identity file, reading a file's recipients and
// opening a 1 KiB secret (metadata, then decryption), as the shell does when a file is selected.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "AgeProvider.h"
#include "FileOps.h"
#include "age/Age.h"

namespace fs = std::filesystem;
using namespace keyfern;

namespace {

void check(const Error& e) {
  if (e) throw std::runtime_error(e.Message());
}

// One temporary vault shared by all benchmarks: a plain and a protected identity file with the
// same hybrid key, ten hybrid contacts, and a 1 KiB secret encrypted to the own key and them.
struct Vault {
  fs::path dir;
  std::string plainKey, protectedKey, secret;
  std::shared_ptr<AgeProvider> provider;

  Vault() {
    std::string tmpl = (fs::temp_directory_path() / "keyfern-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    plainKey = (dir / "key.txt").string();
    protectedKey = (dir / "key.age").string();
    check(GeneratePQIdentity(plainKey, ""));
    check(GeneratePQIdentity(protectedKey, "bench passphrase"));
    auto p = NewAgeProvider(plainKey, "");
    check(p.err);
    provider = p.value;
    provider->SetVaultRoot((dir / "vault").string());
    fs::create_directories(dir / "vault");
    std::vector<std::string> to = provider->GetRecipients();
    for (int i = 0; i < 10; ++i) {
      auto id = age::KeyIdentity::Generate(age::KeyType::Hybrid);
      check(id.err);
      std::string r = (*id)->Recipient()->String();
      check(provider->AddRecipient("contact" + std::to_string(i), r));
      to.push_back(r);
    }
    secret = (dir / "vault" / "secret.pq").string();
    check(provider->WriteEncryptedBytesToFilePath(secret, Bytes(1024, 'x'), to));
  }
  ~Vault() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Vault& vault() {
  static Vault v;
  return v;
}

void BM_NewAgeProvider_Plain(benchmark::State& state) {
  const std::string path = vault().plainKey;
  for (auto _ : state) {
    auto p = NewAgeProvider(path, "");
    if (!p) state.SkipWithError(p.err.Message().c_str());
    benchmark::DoNotOptimize(p.value);
  }
}
BENCHMARK(BM_NewAgeProvider_Plain)->Unit(benchmark::kMicrosecond);

// scrypt at work factor 18 dominates: about a second and 256 MiB per unlock.
void BM_NewAgeProvider_Protected(benchmark::State& state) {
  const std::string path = vault().protectedKey;
  for (auto _ : state) {
    auto p = NewAgeProvider(path, "bench passphrase");
    if (!p) state.SkipWithError(p.err.Message().c_str());
    benchmark::DoNotOptimize(p.value);
  }
}
BENCHMARK(BM_NewAgeProvider_Protected)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GetFileMetadata_Hybrid10Contacts(benchmark::State& state) {
  auto& v = vault();
  for (auto _ : state) {
    auto m = v.provider->GetFileMetadata(v.secret);
    if (!m || m->RecipientFingerprints.size() != 11) state.SkipWithError("metadata");
    benchmark::DoNotOptimize(m.value);
  }
}
BENCHMARK(BM_GetFileMetadata_Hybrid10Contacts)->Unit(benchmark::kMicrosecond);

// What selecting a file costs once the identity is unlocked.
void BM_OpenSecret1KiB(benchmark::State& state) {
  auto& v = vault();
  for (auto _ : state) {
    auto m = v.provider->GetFileMetadata(v.secret);
    auto plain = v.provider->ReadEncryptedBytesFromFile(v.secret, "");
    if (!m || !plain || plain->size() != 1024) state.SkipWithError("open");
    Burn(plain.value);
  }
}
BENCHMARK(BM_OpenSecret1KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
