// SPDX-License-Identifier: GPL-3.0-or-later
// End-to-end fixtures for the shell: a vault folder with a hybrid identity, contacts and
// legacy keyrings, a temporary preference store, and helpers that answer real dialogs.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QTreeView>
#include <QAbstractItemModel>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "GPGKeyringFixture.h"
#include "MainWindow.h"
#include "Preferences.h"
#include "Shell.h"
#include "TestSupport.h"
#include "FileTree.h"
#include "FileTreeModel.h"
#include "uiRecipientList.h"
#include "uiTextEditor.h"
#include "secureEntry.h"
#include "lib/AgeProvider.h"
#include "lib/GPGProvider.h"
#include "lib/age/Age.h"
#include "lib/age/KeyIdentity.h"
#include "lib/age/ScryptRecipient.h"

namespace keyfern::test {

// Processes events until cond holds or the timeout passes; returns cond's last answer.
inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 5000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(2);
  }
  return true;
}

// The application-modal message box currently shown, if any.
inline QMessageBox* OpenMessageBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box && box->isVisible()) return box;
  }
  return nullptr;
}

struct SeenDialog {
  QString title, text;
};

// Waits for a message box, records it and presses the button.
inline std::optional<SeenDialog> AnswerDialog(QMessageBox::StandardButton button, int timeoutMs = 5000) {
  QMessageBox* box = nullptr;
  if (!WaitFor([&] { return (box = OpenMessageBox()) != nullptr; }, timeoutMs)) return std::nullopt;
  SeenDialog seen{box->windowTitle(), box->text()};
  QAbstractButton* b = box->button(button);
  EXPECT_NE(b, nullptr) << "unexpected dialog: " << seen.title.toStdString() << ": " << seen.text.toStdString();
  if (!b) {
    box->reject();
    return seen;
  }
  b->click();
  QApplication::processEvents();
  return seen;
}

// A plain hybrid identity written by the provider's own generator; returns its recipient.
inline std::string MakePlainIdentity(const fs::path& path) {
  EXPECT_FALSE(GeneratePQIdentity(path.string(), ""));
  std::string text = ReadText(path);
  auto at = text.find("# Recipient: ");
  return text.substr(at + 13, text.find('\n', at) - at - 13);
}

// The same identity encrypted to a passphrase with a small work factor, so tests stay fast.
inline void ProtectIdentity(const fs::path& plain, const fs::path& out, const std::string& passphrase) {
  const auto content = ReadBytes(plain);
  auto r = age::ScryptRecipient::New(passphrase);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE((*r)->SetWorkFactor(10));
  auto enc = age::Encrypt(content.data(), content.size(), {*r});
  ASSERT_TRUE(enc.ok()) << enc.err.Message();
  WriteFile(out, std::string(enc->begin(), enc->end()));
}

// A fresh contact's recipient string (hybrid).
inline std::string NewContactRecipient() {
  auto id = age::KeyIdentity::Generate(age::KeyType::Hybrid);
  return (*id)->Recipient()->String();
}

inline constexpr const char* kAgePass = "age-pass";

// One test's world: a temporary folder holding the vault, the keys and the preference
// store; the shell is started on demand so tests can prepare the preferences first.
struct ShellWorld : ::testing::Test {
  TempDir dir;
  fs::path vault = dir / "vault";
  fs::path keys = dir / "keys";
  fs::path plainIdentity = keys / "plain.txt";
  fs::path protectedIdentity = keys / "protected.age";
  std::string myRecipient;
  std::string contactRecipient;
  std::unique_ptr<ui::Preferences> prefs;
  std::unique_ptr<app::Shell> shell;

  void SetUp() override {
    fs::create_directories(vault / "recipients");
    fs::create_directories(keys);
    myRecipient = MakePlainIdentity(plainIdentity);
    ProtectIdentity(plainIdentity, protectedIdentity, kAgePass);
    contactRecipient = NewContactRecipient();
    WriteFile(vault / "recipients" / "bob.txt", contactRecipient + "\n");
    prefs = std::make_unique<ui::Preferences>(QString::fromStdString((dir / "prefs.ini").string()));
  }
  void TearDown() override {
    while (QMessageBox* box = OpenMessageBox()) box->done(QMessageBox::No);
    shell.reset();
  }

  void setPref(const char* key, const std::string& v) { prefs->SetString(key, QString::fromStdString(v)); }

  // Starts the shell, shows the window and waits for the first rebuild to apply.
  app::Shell& start() {
    shell = std::make_unique<app::Shell>(*prefs);
    shell->Show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(shell->Window()));
    EXPECT_TRUE(WaitFor([&] { return shell->CryptoAppliedCount() >= 1; }));
    return *shell;
  }
  app::ShellState& st() { return shell->State(); }
  ui::uiTextEditor& editor() { return *shell->Editor(); }
  ui::uiRecipientList& list() { return *shell->RecipientList(); }
  ui::FileTree& tree() { return *shell->Tree(); }

  // ---- the vault's files ----
  fs::path rings;
  fs::path agePath = vault / "notes" / "mail.pq";
  fs::path gpgPath = vault / "legacy.gpg";
  const std::string ageText = "mail-password\nuser: me@example.org";
  const std::string gpgText = "legacy-password";

  // Writes an age file for the plain identity (own key) and an OpenPGP file for the
  // plain keyring's own keys, a foreign file and a contact, and points the preferences at them.
  void makeVault(bool protectedIdentity = false) {
    rings = CopyKeyrings(dir, "plain");
    auto ap = NewAgeProvider(plainIdentity.string(), "");
    ASSERT_TRUE(ap.ok()) << ap.err.Message();
    fs::create_directories(agePath.parent_path());
    ASSERT_FALSE((*ap)->WriteEncryptedTextToFilePath(agePath.string(), ageText, {}));
    auto gp = NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
    ASSERT_TRUE(gp.ok()) << gp.err.Message();
    ASSERT_FALSE((*gp)->WriteEncryptedTextToFilePath(gpgPath.string(), gpgText, {}));
    WriteFile(vault / "readme.txt", "just some text\n");
    WriteFile(vault / "broken.pq", "not an age file\n");
    setPref("AgeIdentityPath", (protectedIdentity ? this->protectedIdentity : plainIdentity).string());
    setPref("GnuPGPath", rings.string());
    setPref("LastDirectoryLoaded", vault.string());
  }

  // Starts the shell and waits for the tree to show the vault.
  void startWithVault() {
    start();
    ASSERT_TRUE(WaitFor([&] { return !tree().IsLoading() && tree().uiTree->model()->rowCount() > 0; }));
  }

  // ---- the tree, as a user clicks it ----
  QModelIndex findRow(const std::string& absPath, const QModelIndex& parent = {}) {
    const QAbstractItemModel* m = tree().uiTree->model();
    for (int r = 0; r < m->rowCount(parent); ++r) {
      const QModelIndex i = m->index(r, 0, parent);
      if (i.data(ui::FileTreeModel::PathRole).toString().toStdString() == absPath) return i;
      if (QModelIndex f = findRow(absPath, i); f.isValid()) return f;
    }
    return {};
  }
  void click(const fs::path& p) {
    QModelIndex i = findRow(p.string());
    ASSERT_TRUE(i.isValid()) << p;
    for (QModelIndex up = i.parent(); up.isValid(); up = up.parent()) tree().uiTree->expand(up);
    tree().uiTree->scrollTo(i);
    // A click on the row already selected changes nothing in the tree; start afresh.
    tree().uiTree->selectionModel()->clearSelection();
    QTest::mouseClick(tree().uiTree->viewport(), Qt::LeftButton, {}, tree().uiTree->visualRect(i).center());
  }
  // Clicks and waits until the editor shows the file (or the folder's new secret).
  // The tree reloads itself shortly after a save (it follows the disk); a click that meets
  // that reload is made again.
  void open(const fs::path& p) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt) {
        if (editor().GetCurrentPath() == p.string()) break;
        QTest::qWait(300);
      }
      click(p);
      settle();
    }
    ASSERT_EQ(editor().GetCurrentPath(), p.string());
  }
  // Lets every worker finish and every posted result apply (results may start new work).
  static void settle() {
    for (int i = 0; i < 100; ++i) {
      QThreadPool::globalInstance()->waitForDone(5000);
      for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
      if (QThreadPool::globalInstance()->activeThreadCount() == 0) return;
    }
  }

  std::string text() { return editor().uiText->toPlainText().toStdString(); }
  std::string status() { return editor().uiEncryptionStatus->text().toStdString(); }
  std::string errorLine() {
    return editor().uiErrorStatus->isVisible() ? editor().uiErrorStatus->text().toStdString() : std::string();
  }
  // Fingerprints of the offered rows, and of the ticked ones.
  std::vector<std::string> offered() {
    std::vector<std::string> out;
    for (const auto& [fpr, row] : list().rows) out.push_back(fpr);
    return out;
  }
  std::vector<std::string> ticked() { return list().GetSelected(); }
  bool listEnabled() {
    for (const auto& [fpr, row] : list().rows)
      if (!row.check->isEnabled()) return false;
    return !list().disabled;
  }

  // Waits for the next apply step after the count seen now.
  bool waitNextApply(int after, int timeoutMs = 5000) {
    return WaitFor([&] { return shell->CryptoAppliedCount() > after; }, timeoutMs);
  }
};

}  // namespace keyfern::test
