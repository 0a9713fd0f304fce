// SPDX-License-Identifier: GPL-3.0-or-later
// The editor session in the real window: each event that used to leave the window locked,
// stale or showing the wrong thing, done as a user does it.
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QMenu>
#include <QPushButton>
#include <QTextCursor>
#include <QToolButton>

#include "AddressBook.h"
#include "ShellTestSupport.h"
#include "lib/GPGProvider.h"

using namespace keyfern::test;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct SessionWindow : ShellWorld {
  // The window is usable: nothing unsaved, the tree and its buttons enabled.
  void expectUsable() {
    EXPECT_FALSE(editor().IsDirty());
    EXPECT_FALSE(tree().IsDisabled());
    EXPECT_TRUE(tree().openBtn->isEnabled());
    EXPECT_TRUE(tree().refreshBtn->isEnabled());
  }
  void typePassphrase(const char* pass) {
    const int before = shell->CryptoAppliedCount();
    QTest::keyClicks(st().pqPasswordEntry, pass);
    ASSERT_TRUE(waitNextApply(before));
    settle();
  }
  void typeAndSave(const std::string& extra) {
    editor().uiText->moveCursor(QTextCursor::End);
    editor().uiText->textCursor().insertText(QString::fromStdString(extra));
    QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
    auto seen = AnswerDialog(QMessageBox::Ok);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->text, "File saved successfully");
    settle();
  }
  std::string decryptAge(const fs::path& p) {
    auto ap = keyfern::NewAgeProvider(plainIdentity.string(), "");
    auto t = (*ap)->ReadEncryptedTextFromFile(p.string(), "");
    EXPECT_TRUE(t.ok()) << t.err.Message();
    return t.value;
  }
};

TEST_F(SessionWindow, UpgradingTheOpenFileLeavesItCleanWithItsOwnKeyTicked) {
  makeVault();
  startWithVault();
  open(gpgPath);
  QTest::mouseClick(editor().uiUpgradeButton, Qt::LeftButton);
  const fs::path pq = vault / "legacy.pq";
  ASSERT_TRUE(WaitFor([&] { return editor().GetCurrentPath() == pq.string() && !st().isMigrating; }));
  settle();
  expectUsable();
  EXPECT_EQ(text(), gpgText);
  EXPECT_EQ(ticked(), std::vector<std::string>{lower(myRecipient)});
  EXPECT_EQ(list().statusLabel->text(), "✅ Secure Selection");
  EXPECT_EQ(status(), "Post-Quantum Hybrid (ML-KEM)");
  EXPECT_TRUE(editor().uiSaveButton->isEnabled());
}

TEST_F(SessionWindow, VaultUpgradeFollowsTheOpenLegacyFile) {
  makeVault();
  startWithVault();
  open(gpgPath);
  const int before = shell->CryptoAppliedCount();
  ASSERT_FALSE(shell->onBatchMigrate());
  ASSERT_TRUE(waitNextApply(before, 20000));
  settle();
  EXPECT_EQ(editor().GetCurrentPath(), (vault / "legacy.pq").string());
  EXPECT_EQ(text(), gpgText);
  EXPECT_EQ(errorLine(), "");
  expectUsable();
  EXPECT_EQ(ticked(), std::vector<std::string>{lower(myRecipient)});
  EXPECT_TRUE(editor().uiSaveButton->isEnabled());
  auto seen = AnswerDialog(QMessageBox::Ok);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, "Batch Success");
}

TEST_F(SessionWindow, LogoutAndLoginKeepTheFileCleanAndItsTicks) {
  makeVault(/*protectedIdentity=*/true);
  startWithVault();
  typePassphrase(kAgePass);
  open(agePath);
  ASSERT_EQ(text(), ageText);

  int before = shell->CryptoAppliedCount();
  QTest::mouseClick(shell->pqLogoutBtn, Qt::LeftButton);
  ASSERT_TRUE(waitNextApply(before));
  settle();
  expectUsable();
  EXPECT_EQ(text(), "") << "the secret goes with its identity";

  typePassphrase(kAgePass);
  expectUsable();
  EXPECT_EQ(text(), ageText);
  EXPECT_EQ(ticked(), std::vector<std::string>{lower(myRecipient)});
  EXPECT_EQ(status(), "Post-Quantum Hybrid (ML-KEM)");
}

TEST_F(SessionWindow, RightButtonOnlyOpensTheMenu) {
  makeVault();
  startWithVault();
  open(agePath);
  for (const fs::path& row : {gpgPath, vault / "notes"}) {
    SCOPED_TRACE(row.string());
    const QModelIndex i = findRow(row.string());
    ASSERT_TRUE(i.isValid());
    const QPoint at = tree().uiTree->visualRect(i).center();
    QTest::mousePress(tree().uiTree->viewport(), Qt::RightButton, {}, at);
    // With the press the window system asks for the context menu.
    QContextMenuEvent ask(QContextMenuEvent::Mouse, at, tree().uiTree->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(tree().uiTree->viewport(), &ask);
    QMenu* menu = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }));
    QTest::mouseRelease(tree().uiTree->viewport(), Qt::RightButton, {}, at);
    settle();
    EXPECT_FALSE(tree().uiTree->selectionModel()->isSelected(i));
    // Still the file that was open, as it was.
    EXPECT_EQ(editor().GetCurrentPath(), agePath.string());
    EXPECT_EQ(text(), ageText);
    EXPECT_FALSE(editor().IsNewFile());
    if (row == vault / "notes") {
      // The folder's own menu renames the folder, and the open file inside follows it.
      QAction* rename = nullptr;
      for (QAction* a : menu->actions())
        if (a->text() == "Rename") rename = a;
      ASSERT_NE(rename, nullptr);
      rename->trigger();
      menu->close();
      QDialog* d = nullptr;
      ASSERT_TRUE(WaitFor([&] { return (d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) != nullptr; }));
      d->findChild<QLineEdit*>()->setText("notes2");
      d->accept();
      settle();
      EXPECT_EQ(OpenMessageBox(), nullptr);
      EXPECT_TRUE(fs::exists(vault / "notes2" / "mail.pq"));
      EXPECT_EQ(editor().GetCurrentPath(), (vault / "notes2" / "mail.pq").string());
      EXPECT_EQ(text(), ageText);
    } else {
      menu->close();
    }
  }
}

TEST_F(SessionWindow, UnlockingShowsTheSelectedFilesRealContent) {
  makeVault(/*protectedIdentity=*/true);
  startWithVault();
  open(agePath);
  // Locked: nothing to edit, nothing to save over the secret.
  EXPECT_EQ(text(), "");
  EXPECT_FALSE(editor().uiText->isEnabled());
  EXPECT_FALSE(editor().uiSaveButton->isEnabled());

  typePassphrase(kAgePass);
  EXPECT_EQ(text(), ageText);
  EXPECT_EQ(status(), "Post-Quantum Hybrid (ML-KEM)");
  EXPECT_TRUE(editor().uiText->isEnabled());
  EXPECT_TRUE(editor().uiSaveButton->isEnabled());
  expectUsable();
}

TEST_F(SessionWindow, AddressBookUsesTheCurrentProvidersAfterARebuild) {
  makeVault();
  startWithVault();
  shell->addressBookBtn->click();
  QWidget* book = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == "Collaborative Contacts & Access Control") book = w;
  ASSERT_NE(book, nullptr);
  QWidget* age = qobject_cast<keyfern::ui::AddressBook*>(book)->tabPage(keyfern::ui::AddressBook::AgeTab);

  // A theme change writes a preference, which rebuilds (and wipes) the providers.
  const auto old = st().ageProvider;
  const int before = shell->CryptoAppliedCount();
  prefs->SetString("AppTheme", "Dark");
  ASSERT_TRUE(waitNextApply(before));
  settle();
  ASSERT_NE(st().ageProvider, old);

  QPushButton* own = nullptr;
  for (QPushButton* b : age->findChildren<QPushButton*>())
    if (b->text() == "PQ Hybrid Key (Owner)") own = b;
  ASSERT_NE(own, nullptr);
  own->click();
  ASSERT_TRUE(WaitFor([&] {
    for (QLabel* l : age->findChildren<QLabel*>())
      if (l->text() == "notes/mail.pq") return true;
    return false;
  }));
  book->close();
  settle();
}

TEST_F(SessionWindow, SavingAFileWithoutItsEndingFollowsTheNewFile) {
  makeVault();
  const fs::path bare = vault / "github";
  fs::copy_file(agePath, bare);
  startWithVault();
  open(bare);
  typeAndSave("x");
  const fs::path written = vault / "github.pq";
  EXPECT_EQ(editor().GetCurrentPath(), written.string());
  EXPECT_EQ(decryptAge(written), ageText + "x");
  ASSERT_TRUE(WaitFor([&] { return findRow(written.string()).isValid(); }));
  expectUsable();
  // The next save goes to the same new file.
  typeAndSave("y");
  EXPECT_EQ(decryptAge(written), ageText + "xy");
  EXPECT_EQ(decryptAge(bare), ageText);
}

TEST_F(SessionWindow, AfterCreateTheSameFolderCanBeClickedAgain) {
  makeVault();
  startWithVault();
  const fs::path notes = vault / "notes";
  open(notes);
  editor().uiTextFileName->setText("list.txt");
  typeAndSave("new secret");
  const fs::path written = notes / "list.pq";
  ASSERT_TRUE(WaitFor([&] { return editor().GetCurrentPath() == written.string() && !editor().IsNewFile(); }));
  settle();
  // A plain click on the folder row, without clearing anything first.
  const QModelIndex i = findRow(notes.string());
  ASSERT_TRUE(i.isValid());
  QTest::mouseClick(tree().uiTree->viewport(), Qt::LeftButton, {}, tree().uiTree->visualRect(i).center());
  settle();
  EXPECT_TRUE(editor().IsNewFile());
  EXPECT_EQ(editor().GetCurrentPath(), notes.string());
  EXPECT_EQ(editor().uiTextFileName->text(), "notes.txt");
}

TEST_F(SessionWindow, AWrongPassphraseIsSaidBesideItsField) {
  makeVault(/*protectedIdentity=*/true);
  startWithVault();
  QLabel* hint = shell->Layout().pqHintLabel;
  EXPECT_FALSE(hint->isVisible());  // nothing typed yet: nothing is wrong
  typePassphrase("wrong");
  EXPECT_TRUE(hint->isVisible());
  EXPECT_EQ(hint->text(), "Wrong passphrase");
  EXPECT_EQ(keyfern::ui::GetImportance(hint), keyfern::ui::Importance::Danger);
  EXPECT_TRUE(st().ageStatusBinding.Get().contains("wrong passphrase"));

  st().pqPasswordEntry->clear();
  typePassphrase(kAgePass);
  EXPECT_FALSE(hint->isVisible());
  EXPECT_EQ(st().ageStatusBinding.Get(), "Status: Identity Unlocked (Ready)");
}

}  // namespace
