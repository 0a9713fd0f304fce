// SPDX-License-Identifier: GPL-3.0-or-later
// Long work runs beside the window, not in it: saving, the vault upgrade, the settings'
// audit. While it runs the window keeps handling events, shows the work, refuses a second
// start, and can stop long work between files; closing the window loses no file.
#include <QLabel>
#include <QTextCursor>

#include "ConfigDialog.h"
#include "ProgressPanel.h"
#include "ShellTestSupport.h"
#include "SlowProvider.h"

using namespace keyfern::test;
using namespace std::chrono_literals;

namespace {

// Counts the turns of the GUI thread's event loop: a 5 ms timer that only fires when the
// thread gets back to its loop.
struct Ticker {
  QTimer timer;
  int ticks = 0;
  Ticker() {
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [this] { ++ticks; });
    timer.start();
  }
};

struct BusyWorld : ShellWorld {
  std::shared_ptr<SlowProvider> slow;
  std::vector<fs::path> many;  // legacy files made by makeLegacyFiles, in name order

  // The shell's OpenPGP provider, slowed by delay per password test, encryption and decryption.
  SlowProvider& slowGPG(std::chrono::milliseconds delay) {
    std::unique_lock lock(st().mu);
    slow = std::make_shared<SlowProvider>(st().gpgProvider, delay);
    st().gpgProvider = slow;
    return *slow;
  }
  std::string decryptAge(const fs::path& p) {
    auto ap = keyfern::NewAgeProvider(plainIdentity.string(), "");
    auto t = (*ap)->ReadEncryptedTextFromFile(p.string(), "");
    return t.ok() ? t.value : "<" + t.err.Message() + ">";
  }
  std::string decryptGPG(const fs::path& p) {
    auto gp = keyfern::NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
    auto t = (*gp)->ReadEncryptedTextFromFile(p.string(), "");
    return t.ok() ? t.value : "<" + t.err.Message() + ">";
  }
  static std::string secretOf(std::size_t i) { return "secret number " + std::to_string(i); }
  void makeLegacyFiles(std::size_t n) {
    auto gp = keyfern::NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
    ASSERT_TRUE(gp.ok());
    fs::create_directories(vault / "many");
    for (std::size_t i = 0; i < n; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%02zu.gpg", i);
      many.push_back(vault / "many" / name);
      ASSERT_FALSE((*gp)->WriteEncryptedTextToFilePath(many.back().string(), secretOf(i), {}));
    }
  }
  // Each legacy file is either upgraded whole (only the .pq, holding the secret) or untouched
  // (only the .gpg, holding the secret); returns how many were upgraded.
  std::size_t checkEachFileWholeOrUntouched() {
    std::size_t upgraded = 0;
    for (std::size_t i = 0; i < many.size(); ++i) {
      const fs::path gpg = many[i], pq = fs::path(many[i]).replace_extension(".pq");
      const bool hasGPG = fs::exists(gpg), hasPQ = fs::exists(pq);
      EXPECT_NE(hasGPG, hasPQ) << gpg;
      if (hasPQ) {
        ++upgraded;
        EXPECT_EQ(decryptAge(pq), secretOf(i));
      } else if (hasGPG) {
        EXPECT_EQ(decryptGPG(gpg), secretOf(i));
      }
    }
    return upgraded;
  }
  keyfern::ui::ProgressPanel& panel() { return *shell->Layout().progressPanel; }
};

using Busy = BusyWorld;

TEST_F(Busy, SaveRunsBesideTheWindowWhichShowsItAndRefusesASecondStart) {
  makeVault();
  startWithVault();
  open(gpgPath);
  SlowProvider& gp = slowGPG(300ms);  // a password test and an encryption: over half a second
  editor().uiText->moveCursor(QTextCursor::End);
  editor().uiText->textCursor().insertText("\nnew line");

  Ticker ticker;
  QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
  const int ticksAtClick = ticker.ticks;
  EXPECT_TRUE(editor().uiSaveOverlay->isVisible());
  EXPECT_FALSE(editor().uiSaveButton->isEnabled());
  // A second start, by button or key, while the first runs: refused.
  QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
  QTest::keyClick(editor().uiText, Qt::Key_S, Qt::ControlModifier);

  int ticksWhileShown = 0;
  ASSERT_TRUE(WaitFor([&] {
    if (editor().uiSaveOverlay->isVisible()) ticksWhileShown = ticker.ticks - ticksAtClick;
    return OpenMessageBox() != nullptr;
  }));
  auto seen = AnswerDialog(QMessageBox::Ok);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->text, "File saved successfully");
  settle();
  // The loop kept turning while the overlay was up (a save on the GUI thread gives none).
  EXPECT_GE(ticksWhileShown, 10);
  EXPECT_EQ(gp.writes.load(), 1);
  EXPECT_EQ(decryptGPG(gpgPath), gpgText + "\nnew line");
  EXPECT_FALSE(editor().uiSaveOverlay->isVisible());
  EXPECT_FALSE(editor().IsDirty());
}

TEST_F(Busy, ClosingDuringTheWriteLetsTheWriteFinish) {
  makeVault();
  startWithVault();
  open(gpgPath);
  SlowProvider& gp = slowGPG(300ms);
  editor().uiText->moveCursor(QTextCursor::End);
  editor().uiText->textCursor().insertText("\nwritten while closing");
  QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return gp.encrypting.load() == 1; }));
  shell.reset();  // the window goes while the encryption runs
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(gp.writes.load(), 1);
  EXPECT_EQ(decryptGPG(gpgPath), gpgText + "\nwritten while closing");
}

TEST_F(Busy, VaultUpgradeShowsProgressAndReportsRealCountsWhenDone) {
  makeVault();
  startWithVault();
  makeLegacyFiles(8);
  // legacy.pq exists already, so the upgrade of legacy.gpg moves it to the trash first.
  WriteFile(vault / "legacy.pq", "an older note that had the name\n");
  slowGPG(100ms);

  shell->configBtn->click();
  keyfern::ui::ConfigDialog* settings = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* c = qobject_cast<keyfern::ui::ConfigDialog*>(w); c && c->isVisible()) settings = c;
  ASSERT_NE(settings, nullptr);
  QPointer<keyfern::ui::ConfigDialog> settingsAlive(settings);
  ASSERT_TRUE(WaitFor([&] { return !settings->Auditing(); }));
  QPushButton* batch = nullptr;
  for (auto* b : settings->findChildren<QPushButton*>())
    if (b->text() == "Batch Upgrade Vault") batch = b;
  ASSERT_NE(batch, nullptr);
  batch->click();
  auto confirm = AnswerDialog(QMessageBox::Yes);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->title, "Batch Upgrade");

  // Started: the settings window has gone without a word, the main window shows the bar.
  ASSERT_TRUE(WaitFor([&] { return settingsAlive.isNull(); }));
  EXPECT_EQ(OpenMessageBox(), nullptr);
  EXPECT_TRUE(panel().isVisible());
  EXPECT_TRUE(shell->Actions().BatchRunning());
  ASSERT_TRUE(WaitFor([&] { return panel().Text().endsWith(" of 9"); }));
  // A second start while it runs is refused.
  const keyfern::Error again = shell->onBatchMigrate();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "a vault upgrade is already running");

  // The result comes once every file has moved.
  QMessageBox* box = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (box = OpenMessageBox()) != nullptr; }, 20000));
  EXPECT_EQ(box->windowTitle(), "Batch Success");
  EXPECT_EQ(box->text(),
            "Vault migration complete.\n\n9 of 9 legacy files upgraded.\n\n"
            "Moved to the trash to make room for upgraded files:\nlegacy.pq");
  EXPECT_EQ(checkEachFileWholeOrUntouched(), 8u);
  EXPECT_FALSE(fs::exists(gpgPath));
  EXPECT_EQ(decryptAge(vault / "legacy.pq"), gpgText);
  EXPECT_FALSE(panel().isVisible());
  AnswerDialog(QMessageBox::Ok);
}

TEST_F(Busy, CancelStopsTheUpgradeBetweenFilesAndTheCountsSaySo) {
  makeVault();
  startWithVault();
  makeLegacyFiles(16);
  slowGPG(150ms);
  Ticker ticker;
  ASSERT_FALSE(shell->onBatchMigrate());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(fs::path(many[0]).replace_extension(".pq")); }, 20000));
  panel().uiCancelButton->click();

  QMessageBox* box = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (box = OpenMessageBox()) != nullptr; }, 20000));
  EXPECT_GE(ticker.ticks, 20);
  const std::size_t upgraded = checkEachFileWholeOrUntouched();
  EXPECT_GE(upgraded, 1u);
  EXPECT_LT(upgraded, many.size());
  const std::size_t all = upgraded + (fs::exists(gpgPath) ? 0 : 1);
  EXPECT_EQ(box->windowTitle(), "Batch Upgrade Stopped");
  EXPECT_EQ(box->text(), QString("The upgrade was cancelled; files not upgraded are unchanged.\n\n%1 of 17 legacy "
                                 "files upgraded.")
                             .arg(all));
  AnswerDialog(QMessageBox::Ok);
}

TEST_F(Busy, ClosingMidUpgradeStopsBetweenFiles) {
  makeVault();
  startWithVault();
  makeLegacyFiles(16);
  slowGPG(150ms);
  ASSERT_FALSE(shell->onBatchMigrate());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(fs::path(many[0]).replace_extension(".pq")); }, 20000));
  shell->doClose();
  shell.reset();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_LT(checkEachFileWholeOrUntouched(), many.size());
}

TEST_F(Busy, SettingsOpenAtOnceAndFillInTheAuditWhenItEnds) {
  makeVault();
  startWithVault();
  makeLegacyFiles(10);
  slowGPG(0ms).identifyDelay = 40ms;  // about 16 files looked at: over half a second

  Ticker ticker;
  shell->configBtn->click();
  keyfern::ui::ConfigDialog* settings = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* c = qobject_cast<keyfern::ui::ConfigDialog*>(w); c && c->isVisible()) settings = c;
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->Auditing());
  EXPECT_TRUE(settings->auditProgress()->isVisible());
  auto* recommendation = settings->findChild<QLabel*>("recommendationLabel");
  EXPECT_EQ(recommendation->text(), "Auditing the vault...");
  const int ticksAtOpen = ticker.ticks;
  ASSERT_TRUE(WaitFor([&] { return !settings->Auditing(); }, 20000));
  EXPECT_GE(ticker.ticks - ticksAtOpen, 20);
  EXPECT_EQ(recommendation->text(), "Upgrade 11 legacy files to Post-Quantum encryption.");
  EXPECT_EQ(settings->findChild<QLabel*>("gpgCountLabel")->text(), "11 Files");
  EXPECT_FALSE(settings->auditProgress()->isVisible());
  settings->close();
  settle();
}

}  // namespace
