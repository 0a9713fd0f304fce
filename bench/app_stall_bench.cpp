// SPDX-License-Identifier: GPL-3.0-or-later
// The longest time the GUI thread stays away from its event loop while long work runs: a
// 1 ms precise timer notes how late each of its ticks comes, and the worst lateness is the
// figure; beside it, the most CPU time the GUI thread used between two ticks, which leaves out
// the time other processes had the CPU. Each scenario is driven as a user would drive it (clicks on the real widgets of an
// offscreen window) from its start until its result is on screen:
//   save, legacy: a legacy file saved to 10 recipients with a protected RSA-4096 key (the
//                 password test unlocks it);
//   save, hybrid: an age file saved to 10 hybrid recipients;
//   settings:     the settings window opened on a 10,000-file vault, until its audit is in;
//   generation:   a passphrase-protected identity generated (scrypt work factor 18);
//   batch:        1,000 legacy files upgraded;
//   revoke:       a contact revoked from 1,000 files.
//   import:       10,000 entries of a KeePassXC CSV export imported through the settings'
//                 "Import…" window, from "Preview" until the report is shown.
// A small Qt harness, not a Google Benchmark loop: each scenario runs once and prints one line.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "AddressBook.h"
#include "Bindable.h"
#include "ConfigDialog.h"
#include "FileTree.h"
#include "ImportDialog.h"
#include "Preferences.h"
#include "Shell.h"
#include "uiRecipientList.h"
#include "secureEntry.h"
#include "uiTextEditor.h"
#include "lib/AgeProvider.h"
#include "lib/GPGProvider.h"
#include "lib/age/KeyIdentity.h"

namespace fs = std::filesystem;
using namespace keyfern;

namespace {

void check(const Error& e) {
  if (e) throw std::runtime_error(e.Message());
}

// The CPU time the calling thread has used.
qint64 threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Notes the worst lateness of a 1 ms timer between Start and Stop, and the most CPU time the
// GUI thread used between two ticks: the lateness also counts the time the scheduler gave the
// CPU to other processes, which on a loaded machine can be most of it; the CPU time is the
// window's own work.
struct StallMeter {
  QTimer timer;
  QElapsedTimer clock;
  qint64 last = 0, worst = 0, lastCpu = 0, worstCpu = 0;
  StallMeter() {
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      const qint64 now = clock.nsecsElapsed(), cpu = threadCpuNs();
      worst = std::max(worst, now - last);
      worstCpu = std::max(worstCpu, cpu - lastCpu);
      last = now;
      lastCpu = cpu;
    });
  }
  void Start() {
    worst = worstCpu = 0;
    clock.start();
    last = 0;
    lastCpu = threadCpuNs();
    timer.start();
  }
  struct Figures {
    double stallMs, cpuMs;
  };
  Figures Stop() {
    timer.stop();
    return {std::max<qint64>(0, worst - 1'000'000) / 1e6,  // lateness beyond the interval
            worstCpu / 1e6};
  }
};

QMessageBox* openBox() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) return b;
  return nullptr;
}

// Waits in the event loop, as an idle window does: a loop that spins instead keeps the GUI
// thread busy, so on a loaded machine the scheduler takes it off the CPU for whole time
// slices, and the meter would count those as stalls.
void waitUntil(const std::function<bool()>& cond, int timeoutMs = 600000) {
  QElapsedTimer t;
  t.start();
  QTimer wake;  // a look at cond at least every 2 ms
  wake.start(2);
  while (!cond()) {
    if (t.elapsed() > timeoutMs) throw std::runtime_error("timed out");
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

// Waits for the message box that ends a scenario; returns its text and closes it.
QString takeBox() {
  QMessageBox* box = nullptr;
  waitUntil([&] { return (box = openBox()) != nullptr; });
  const QString text = box->windowTitle() + ": " + box->text().section('\n', 0, 2).replace('\n', ' ');
  box->done(QMessageBox::Ok);
  QCoreApplication::processEvents();
  return text;
}

void settle() {
  do {
    QThreadPool::globalInstance()->waitForDone();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  } while (QThreadPool::globalInstance()->activeThreadCount() > 0);
}

void report(const char* scenario, StallMeter::Figures f, const QString& outcome) {
  std::printf("%-44s %9.1f ms %9.1f ms   (%s)\n", scenario, f.stallMs, f.cpuMs, outcome.toStdString().c_str());
  std::fflush(stdout);
}

// Bob's unprotected RSA-3072 key alone; and a protected RSA-4096 key that never expires with
// nine contacts' public keys (bench/fixtures/README.md says how it was made).
constexpr const char* kPlainKeyring = "tests/fixtures/gpg/plain";
constexpr const char* kLegacy4096Keyring = "bench/fixtures/legacy4096";

struct World {
  fs::path dir, vault, rings, identity;
  std::string myRecipient;
  std::unique_ptr<ui::Preferences> prefs;
  std::unique_ptr<app::Shell> shell;

  // keyring: the folder, below the source tree, of a secring.gpg/pubring.gpg pair.
  explicit World(const char* keyring) {
    std::string tmpl = (fs::temp_directory_path() / "keyfern-stall-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    vault = dir / "vault";
    rings = dir / "rings";
    identity = dir / "identity.txt";
    fs::create_directories(vault / "recipients");
    fs::create_directories(rings);
    fs::permissions(rings, fs::perms::owner_all);
    for (const char* n : {"secring.gpg", "pubring.gpg"}) {
      fs::copy_file(fs::path(KEYFERN_SOURCE_DIR) / keyring / n, rings / n);
      fs::permissions(rings / n, fs::perms::owner_read | fs::perms::owner_write);
    }
    check(GeneratePQIdentity(identity.string(), ""));
    prefs = std::make_unique<ui::Preferences>(QString::fromStdString((dir / "prefs.ini").string()));
    prefs->SetString("AgeIdentityPath", QString::fromStdString(identity.string()));
    prefs->SetString("GnuPGPath", QString::fromStdString(rings.string()));
    prefs->SetString("LastDirectoryLoaded", QString::fromStdString(vault.string()));
  }
  std::shared_ptr<AgeProvider> age() {
    auto ap = NewAgeProvider(identity.string(), "");
    check(ap.err);
    ap.value->SetVaultRoot(vault.string());
    return ap.value;
  }
  std::shared_ptr<GPGProvider> gpg() {
    auto gp = NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
    check(gp.err);
    return gp.value;
  }
  std::string contact(int i) {
    auto id = age::KeyIdentity::Generate(age::KeyType::Hybrid);
    const std::string r = (*id)->Recipient()->String();
    std::FILE* f = std::fopen((vault / "recipients" / ("contact" + std::to_string(i) + ".txt")).c_str(), "w");
    std::fprintf(f, "%s\n", r.c_str());
    std::fclose(f);
    return r;
  }
  void startShell(const QString& gpgPassword = {}) {
    shell = std::make_unique<app::Shell>(*prefs);
    shell->Show();
    if (!gpgPassword.isEmpty()) shell->State().gpgPasswordEntry->setText(gpgPassword);
    const int want = gpgPassword.isEmpty() ? 1 : 2;
    waitUntil([&] { return shell->CryptoAppliedCount() >= want && !shell->Tree()->IsLoading(); });
    settle();
  }
  ~World() {
    shell.reset();
    settle();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Opens file in the editor, ticks every offered recipient, adds a line and saves.
void saveScenario(const char* name, World& w, const std::string& file) {
  app::Shell& shell = *w.shell;
  (void)shell.onFileClick(file);
  waitUntil([&] { return shell.Editor()->GetCurrentPath() == file && !shell.Session().Loading(); });
  settle();
  int ticked = 0;
  for (auto& [fpr, row] : shell.RecipientList()->rows) {
    if (!row.check->isEnabled()) continue;
    if (!row.check->isChecked()) row.check->click();
    ++ticked;
  }
  shell.Editor()->uiText->appendPlainText(QStringLiteral("one more line"));
  settle();
  StallMeter meter;
  meter.Start();
  shell.Editor()->uiSaveButton->click();
  const QString outcome = takeBox();
  const StallMeter::Figures figures = meter.Stop();
  report(name, figures, QStringLiteral("%1 recipients; %2").arg(ticked).arg(outcome));
  settle();
}

void saveLegacy() {
  World w(kLegacy4096Keyring);
  const std::string file = (w.vault / "secret.gpg").string();
  check(w.gpg()->WriteEncryptedTextToFilePath(file, std::string(1024, 'x'), {}));
  w.startShell(QStringLiteral("fixture-passphrase"));
  saveScenario("save, legacy, RSA-4096 key, 10 recipients", w, file);
}

void saveHybrid() {
  World w(kPlainKeyring);
  for (int i = 0; i < 9; ++i) w.contact(i);
  const std::string file = (w.vault / "secret.pq").string();
  check(w.age()->WriteEncryptedTextToFilePath(file, std::string(1024, 'x'), {}));
  w.startShell();
  saveScenario("save, hybrid, 10 recipients", w, file);
}

void settings10k() {
  World w(kPlainKeyring);
  const fs::path sample = w.dir / "sample.pq";
  check(w.age()->WriteEncryptedTextToFilePath(sample.string(), "x", {}));
  for (int d = 0; d < 100; ++d) {
    const fs::path folder = w.vault / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 100; ++f) fs::copy_file(sample, folder / ("f" + std::to_string(f) + ".pq"));
  }
  w.startShell();
  StallMeter meter;
  meter.Start();
  w.shell->configBtn->click();
  ui::ConfigDialog* settings = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* c = qobject_cast<ui::ConfigDialog*>(top); c && c->isVisible()) settings = c;
  if (!settings) throw std::runtime_error("no settings window");
  waitUntil([&] { return !settings->Auditing(); });
  const StallMeter::Figures figures = meter.Stop();
  report("settings, 10,000-file vault", figures, QStringLiteral("audit shown"));
  settings->close();
  settle();
}

void generation() {
  World w(kPlainKeyring);
  ui::Bindable<QString> status{QStringLiteral("Status: Not Configured")};
  ui::Bindable<bool> unlocked{false};
  ui::ConfigDialog::Options options;
  options.prefs = w.prefs.get();
  const QString target = QString::fromStdString((w.dir / "generated.txt").string());
  options.seams.saveFile = [target](QWidget*, const QString&, ui::ConfigDialog::PathChosen chosen) { chosen(target); };
  auto* settings = ui::Config(nullptr, nullptr, VaultAudit{}, QString(), {}, status, unlocked, std::move(options));
  settings->StartIdentityGeneration();
  QDialog* form = nullptr;
  waitUntil([&] { return (form = settings->findChild<QDialog*>(QStringLiteral("protectIdentityForm"))) != nullptr; });
  form->findChild<QLineEdit*>()->setText(QStringLiteral("a passphrase"));
  QPushButton* create = nullptr;
  for (auto* b : form->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Create")) create = b;
  StallMeter meter;
  meter.Start();
  create->click();
  const QString outcome = takeBox();
  const StallMeter::Figures figures = meter.Stop();
  report("generation, protected identity", figures, outcome);
  settings->close();
  settle();
}

void batch1000() {
  World w(kPlainKeyring);
  auto gp = w.gpg();
  for (int i = 0; i < 1000; ++i) {
    const fs::path folder = w.vault / ("d" + std::to_string(i / 100));
    fs::create_directories(folder);
    check(gp->WriteEncryptedTextToFilePath((folder / ("f" + std::to_string(i) + ".gpg")).string(), "secret", {}));
  }
  w.startShell();
  StallMeter meter;
  meter.Start();
  check(w.shell->onBatchMigrate());
  const QString outcome = takeBox();
  const StallMeter::Figures figures = meter.Stop();
  report("batch upgrade, 1,000 legacy files", figures, outcome);
  settle();
}

void revoke1000() {
  World w(kPlainKeyring);
  auto ap = w.age();
  std::string me;
  for (const auto& r : ap->GetAvailableRecipients())
    if (r.HasPrivateKey) me = r.Fingerprint;
  const std::string bob = w.contact(0);
  ap = w.age();  // sees the new contact
  for (int i = 0; i < 1000; ++i) {
    const fs::path folder = w.vault / ("d" + std::to_string(i / 100));
    fs::create_directories(folder);
    check(ap->WriteEncryptedTextToFilePath((folder / ("f" + std::to_string(i) + ".pq")).string(), "secret",
                                           {me, bob}));
  }
  ui::AddressBook::Options options;
  options.prefs = w.prefs.get();
  auto* book = ui::ShowAddressBook(nullptr, ap, "", "", nullptr, options);
  QPushButton* contact = nullptr;
  for (auto* b : book->tabPage(ui::AddressBook::AgeTab)->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("contact0")) contact = b;
  if (!contact) throw std::runtime_error("no contact button");
  contact->click();
  auto* revokeAll = book->tabPage(ui::AddressBook::AgeTab)->findChild<QPushButton*>(QStringLiteral("revokeAllBtn"));
  waitUntil([&] { return revokeAll->isVisibleTo(book) && revokeAll->isEnabled() && !book->Busy(); });
  settle();
  revokeAll->click();
  QMessageBox* confirm = nullptr;
  waitUntil([&] { return (confirm = openBox()) != nullptr; });
  StallMeter meter;
  meter.Start();
  confirm->button(QMessageBox::Yes)->click();
  const QString outcome = takeBox();
  const StallMeter::Figures figures = meter.Stop();
  report("revoke a contact from 1,000 files", figures, outcome);
  book->close();
  settle();
}

void import10k() {
  World w(kPlainKeyring);
  const fs::path csv = w.dir / "export.csv";
  {
    std::FILE* f = std::fopen(csv.c_str(), "w");
    std::fprintf(f, "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\"\n");
    for (int i = 0; i < 10000; ++i)
      std::fprintf(f, "\"Root/web/d%d\",\"site%d\",\"user%d\",\"pw-%d-secret\",\"https://site%d.example\",\"\"\n",
                   i / 100, i, i, i, i);
    std::fclose(f);
  }
  w.startShell();
  w.shell->configBtn->click();
  ui::ConfigDialog* settings = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* c = qobject_cast<ui::ConfigDialog*>(top); c && c->isVisible()) settings = c;
  if (!settings) throw std::runtime_error("no settings window");
  settings->findChild<QPushButton*>(QStringLiteral("importButton"))->click();
  ui::ImportDialog* dlg = nullptr;
  waitUntil([&] {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<ui::ImportDialog*>(top); d && d->isVisible()) dlg = d;
    return dlg != nullptr;
  });
  dlg->uiSource->setText(QString::fromStdString(csv.string()));
  StallMeter meter;
  meter.Start();
  dlg->uiPreviewButton->click();
  waitUntil([&] { return dlg->CurrentPage() == ui::ImportDialog::PreviewPage && !dlg->Busy(); });
  dlg->uiImportButton->click();
  waitUntil([&] { return dlg->CurrentPage() == ui::ImportDialog::ReportPage && !w.shell->Tree()->IsLoading(); });
  const StallMeter::Figures figures = meter.Stop();
  report("import, 10,000 entries", figures, dlg->uiReport->text());
  dlg->close();
  settings->close();
  settle();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::printf("%-44s %12s %12s\n", "scenario", "worst stall", "on CPU");
  const std::pair<const char*, void (*)()> scenarios[] = {
      {"save-legacy", saveLegacy}, {"save-hybrid", saveHybrid}, {"settings", settings10k},
      {"generation", generation},  {"batch", batch1000},        {"revoke", revoke1000},
      {"import", import10k},
  };
  for (const auto& [name, run] : scenarios) {
    if (argc > 1 && std::string(argv[1]) != name) continue;
    try {
      run();
    } catch (const std::exception& e) {
      std::printf("%-44s failed: %s\n", name, e.what());
    }
  }
  return 0;
}
