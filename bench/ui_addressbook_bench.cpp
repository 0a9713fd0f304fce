// SPDX-License-Identifier: GPL-3.0-or-later
// The address book's two vault-wide jobs as the user starts them from the window: the scan for
// the files shared with one contact (a click on the contact, until the file list shows the
// result) over 1,000 hybrid age files, and "Revoke All Access" for that contact over 100 files
// (the confirmation answered at once, until the result step has run). Each file is encrypted to
// the user's own hybrid key and the contact's.
#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "AddressBook.h"
#include "Preferences.h"
#include "lib/AccessControl.h"
#include "lib/AgeProvider.h"
#include "lib/age/KeyIdentity.h"

namespace fs = std::filesystem;
using namespace keyfern;

namespace {

void check(const Error& e) {
  if (e) throw std::runtime_error(e.Message());
}

void writeFile(const fs::path& p, const Bytes& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("write " + p.string());
}

// Runs posted results, once the workers are done, until the window has put every row of a
// file list on screen (a long list is filled a pass of the event loop at a time) and deleted
// the rows it replaced.
void drain(const ui::AddressBook* window = nullptr) {
  do {
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  } while (window && window->Busy());
}

QMessageBox* openMessageBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box && box->isVisible()) return box;
  }
  return nullptr;
}

void press(QMessageBox::StandardButton which) {
  QMessageBox* box = openMessageBox();
  if (!box) throw std::runtime_error("no dialog");
  box->button(which)->click();
  QCoreApplication::processEvents();
}

// One vault of `files` secrets for the user and the contact "bob", with its own preference
// store and address book window.
struct Vault {
  fs::path root;
  std::map<fs::path, Bytes> pristine;
  std::unique_ptr<ui::Preferences> prefs;
  ui::AddressBook* window = nullptr;

  Vault(const fs::path& dir, const std::shared_ptr<AgeProvider>& me, const std::string& bob, int files) {
    root = dir;
    fs::create_directories(root / "recipients");
    std::ofstream(root / "recipients" / "bob.txt") << bob << "\n";
    const std::string secret = "password-" + std::string(200, 'x');
    const Bytes plain(secret.begin(), secret.end());
    for (int i = 0; i < files; ++i) {
      // Ten folders, as a vault is usually sorted.
      const fs::path file = root / ("folder" + std::to_string(i % 10)) / ("secret" + std::to_string(i) + ".pq");
      fs::create_directories(file.parent_path());
      auto enc = me->EncryptFor(plain, {me->GetRecipients().front(), bob});
      check(enc.err);
      writeFile(file, *enc);
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
      pristine.emplace(file, std::move(*enc));
    }
    prefs = std::make_unique<ui::Preferences>(QString::fromStdString((root.parent_path() / (root.filename().string() + ".ini")).string()));
    prefs->SetString("LastDirectoryLoaded", QString::fromStdString(root.string()));
  }

  void open(const std::shared_ptr<AgeProvider>& me) {
    me->SetVaultRoot(root.string());
    ui::AddressBook::Options options;
    options.prefs = prefs.get();
    window = ui::ShowAddressBook(nullptr, me, "", "", nullptr, options);
    drain(window);
  }
  void close() {
    delete window;
    window = nullptr;
    drain();
  }
  QWidget* page() const { return window->tabPage(ui::AddressBook::AgeTab); }
  QPushButton* button(const QString& text) const {
    for (QPushButton* b : page()->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    throw std::runtime_error("no button " + text.toStdString());
  }
  bool shows(const QString& text) const {
    for (QLabel* l : page()->findChildren<QLabel*>())
      if (l->text() == text) return true;
    return false;
  }
  void restore() {
    for (const auto& [file, bytes] : pristine) writeFile(file, bytes);
  }
};

struct World {
  fs::path dir;
  std::shared_ptr<AgeProvider> me;
  std::string bob;
  std::unique_ptr<Vault> scanVault, revokeVault;

  World() {
    std::string tmpl = (fs::temp_directory_path() / "keyfern-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    const std::string identity = (dir / "identity.txt").string();
    check(GeneratePQIdentity(identity, ""));
    auto ap = NewAgeProvider(identity, "");
    check(ap.err);
    me = *ap;
    auto contact = age::KeyIdentity::Generate(age::KeyType::Hybrid);
    check(contact.err);
    bob = (*contact)->Recipient()->String();
    scanVault = std::make_unique<Vault>(dir / "scan", me, bob, 1000);
    revokeVault = std::make_unique<Vault>(dir / "revoke", me, bob, 100);
  }
  ~World() {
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

void BM_ScanVaultForContact(benchmark::State& state) {
  World& w = world();
  Vault& v = *w.scanVault;
  v.open(w.me);
  for (auto _ : state) {
    v.button("bob")->click();
    drain(v.window);
  }
  if (!v.shows("Accessible Files (1000):")) state.SkipWithError("the scan did not list the 1,000 files");
  state.SetItemsProcessed(state.iterations() * 1000);
  v.close();
}
BENCHMARK(BM_ScanVaultForContact)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The same search without the window: what the scan's worker spends of the figure above.
void BM_FindFilesSharedWith(benchmark::State& state) {
  World& w = world();
  w.me->SetVaultRoot(w.scanVault->root.string());
  std::size_t found = 0;
  for (auto _ : state) found = FindFilesSharedWith(*w.me, w.scanVault->root.string(), w.bob).size();
  if (found != 1000) state.SkipWithError("the search did not find the 1,000 files");
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FindFilesSharedWith)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_RevokeContactFrom100Files(benchmark::State& state) {
  World& w = world();
  Vault& v = *w.revokeVault;
  v.open(w.me);
  for (auto _ : state) {
    state.PauseTiming();
    v.restore();
    v.button("bob")->click();
    drain(v.window);
    if (!v.shows("Accessible Files (100):")) {
      state.SkipWithError("the scan did not list the 100 files");
      break;
    }
    state.ResumeTiming();

    v.button("Revoke All Access")->click();
    press(QMessageBox::Yes);
    // The batch has ended when its result step has shown the closing dialog.
    while (!openMessageBox()) {
      QThreadPool::globalInstance()->waitForDone();
      QCoreApplication::processEvents();
    }

    state.PauseTiming();
    const bool ok = openMessageBox()->windowTitle() == "Batch Success";
    press(QMessageBox::Ok);
    drain(v.window);
    if (!ok || !v.shows("No shared files found for this contact.")) {
      state.SkipWithError("the revocation did not take bob off every file");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100);
  v.close();
}
BENCHMARK(BM_RevokeContactFrom100Files)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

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
