// SPDX-License-Identifier: GPL-3.0-or-later
// From a click on a file in the tree to the editor showing its text, through the shell's
// worker and apply step, for a hybrid age file and for a legacy OpenPGP file. The
// providers are unlocked beforehand, so identity unlocking is not part of the figure.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QThreadPool>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "Preferences.h"
#include "Shell.h"
#include "secureEntry.h"
#include "uiTextEditor.h"
#include "lib/AgeProvider.h"
#include "lib/GPGProvider.h"

namespace fs = std::filesystem;
using namespace keyfern;

namespace {

void check(const Error& e) {
  if (e) throw std::runtime_error(e.Message());
}

struct World {
  fs::path dir;
  std::string ageFile, gpgFile;
  std::unique_ptr<ui::Preferences> prefs;
  std::unique_ptr<app::Shell> shell;

  World() {
    std::string tmpl = (fs::temp_directory_path() / "keyfern-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    const fs::path vault = dir / "vault", rings = dir / "rings";
    fs::create_directories(vault / "recipients");
    fs::create_directories(rings);
    for (const char* n : {"secring.gpg", "pubring.gpg"}) {
      fs::copy_file(fs::path(KEYFERN_SOURCE_DIR) / "tests/fixtures/gpg/plain" / n, rings / n);
      fs::permissions(rings / n, fs::perms::owner_read | fs::perms::owner_write);
    }
    const std::string identity = (dir / "identity.txt").string();
    check(GeneratePQIdentity(identity, ""));
    const std::string secret(1024, 'x');
    ageFile = (vault / "secret.pq").string();
    gpgFile = (vault / "secret.gpg").string();
    auto ap = NewAgeProvider(identity, "");
    check(ap.err);
    check((*ap)->WriteEncryptedTextToFilePath(ageFile, secret, {}));
    auto gp = NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
    check(gp.err);
    check((*gp)->WriteEncryptedTextToFilePath(gpgFile, secret, {}));

    prefs = std::make_unique<ui::Preferences>(QString::fromStdString((dir / "prefs.ini").string()));
    prefs->SetString("AgeIdentityPath", QString::fromStdString(identity));
    prefs->SetString("GnuPGPath", QString::fromStdString(rings.string()));
    prefs->SetString("LastDirectoryLoaded", QString::fromStdString(vault.string()));
    shell = std::make_unique<app::Shell>(*prefs);
    while (shell->CryptoAppliedCount() < 1 || QThreadPool::globalInstance()->activeThreadCount() > 0)
      QCoreApplication::processEvents();
  }
  ~World() {
    shell.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on first use, destroyed in main while the application still exists.
std::unique_ptr<World> gWorld;
World& world() {
  if (!gWorld) gWorld = std::make_unique<World>();
  return *gWorld;
}

// One click as the tree reports it, then events until the editor holds that file's text.
void openFile(benchmark::State& state, const std::string& (*pick)(World&)) {
  World& w = world();
  const std::string& path = pick(w);
  const std::string other = path == w.ageFile ? w.gpgFile : w.ageFile;
  for (auto _ : state) {
    state.PauseTiming();
    // Start from another file so every click replaces the editor's content.
    (void)w.shell->onFileClick(other);
    QThreadPool::globalInstance()->waitForDone();
    while (w.shell->Editor()->GetCurrentPath() != other) QCoreApplication::processEvents();
    state.ResumeTiming();

    (void)w.shell->onFileClick(path);
    while (w.shell->Editor()->GetCurrentPath() != path || w.shell->Editor()->uiText->document()->isEmpty())
      QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

void BM_OpenHybridAgeFile(benchmark::State& state) {
  openFile(state, [](World& w) -> const std::string& { return w.ageFile; });
}
BENCHMARK(BM_OpenHybridAgeFile)->Unit(benchmark::kMillisecond);

void BM_OpenLegacyFile(benchmark::State& state) {
  openFile(state, [](World& w) -> const std::string& { return w.gpgFile; });
}
BENCHMARK(BM_OpenLegacyFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Headless, with a private home so no real settings are read or written.
  char home[] = "/tmp/keyfern-bench-home-XXXXXX";
  if (!mkdtemp(home)) return 2;
  setenv("HOME", home, 1);
  setenv("XDG_CONFIG_HOME", (std::string(home) + "/.config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home, 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gWorld.reset();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
