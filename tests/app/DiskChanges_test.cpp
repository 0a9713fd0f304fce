// SPDX-License-Identifier: GPL-3.0-or-later
// The window and the disk: the open secret changed by another program, and the tree after
// this program's own writes, end to end.
#include "ShellTestSupport.h"

#include <QPlainTextEdit>

#include "VaultWatcher.h"

using namespace keyfern::test;

namespace {

using DiskChanges = ShellWorld;

// Writes the age file as another program holding the same key would (a new file renamed
// over the old one).
void writeOutside(const fs::path& identity, const fs::path& path, const std::string& text) {
  auto ap = keyfern::NewAgeProvider(identity.string(), "");
  ASSERT_TRUE(ap.ok()) << ap.err.Message();
  ASSERT_FALSE((*ap)->WriteEncryptedTextToFilePath(path.string(), text, {}));
}

TEST_F(DiskChanges, OpenSecretChangedOutsideReloadsWhenCleanAndIsKeptWhenDirty) {
  makeVault();
  startWithVault();
  open(agePath);
  ASSERT_EQ(text(), ageText);

  writeOutside(plainIdentity, agePath, "changed elsewhere");
  ASSERT_TRUE(WaitFor([&] { return text() == "changed elsewhere"; }));
  settle();
  EXPECT_FALSE(editor().IsDirty());
  EXPECT_EQ(errorLine(), "");

  editor().uiText->moveCursor(QTextCursor::End);
  editor().uiText->insertPlainText(" and mine");
  ASSERT_TRUE(editor().IsDirty());
  writeOutside(plainIdentity, agePath, "changed again elsewhere");
  ASSERT_TRUE(WaitFor([&] { return !errorLine().empty(); }));
  EXPECT_EQ(errorLine(),
            "Error: the file was changed by another program; saving now replaces that version (it is kept in the trash)");
  EXPECT_EQ(text(), "changed elsewhere and mine");
  auto ap = keyfern::NewAgeProvider(plainIdentity.string(), "");
  EXPECT_EQ((*ap)->ReadEncryptedTextFromFile(agePath.string(), "").value, "changed again elsewhere");
}

TEST_F(DiskChanges, OpenSecretDeletedOutsideClosesWhenCleanAndIsKeptWhenDirty) {
  makeVault();
  startWithVault();
  open(agePath);
  fs::remove(agePath);
  ASSERT_TRUE(WaitFor([&] { return editor().GetCurrentPath().empty(); }));
  EXPECT_EQ(text(), "");
  ASSERT_TRUE(WaitFor([&] { return !findRow(agePath.string()).isValid(); }));

  // Back again from outside: the tree shows it without a reload by the user.
  writeOutside(plainIdentity, agePath, ageText);
  ASSERT_TRUE(WaitFor([&] { return findRow(agePath.string()).isValid(); }));
  settle();
  open(agePath);
  editor().uiText->moveCursor(QTextCursor::End);
  editor().uiText->insertPlainText(" mine");
  ASSERT_TRUE(editor().IsDirty());
  fs::remove(agePath);
  ASSERT_TRUE(WaitFor([&] { return !errorLine().empty(); }));
  EXPECT_EQ(errorLine(), "Error: the file was deleted by another program; saving now writes it again");
  EXPECT_EQ(editor().GetCurrentPath(), agePath.string());
  EXPECT_EQ(text(), ageText + " mine");
}

// Without any watching (a vault beyond the watch budget), the tree still shows the result
// of a save at once: the saved file and its previous version in the trash.
TEST_F(DiskChanges, OwnSaveShowsInTheTreeAtOnceAndIsNoOutsideChange) {
  makeVault();
  keyfern::ui::FolderWatcher::SetBudgetForTesting(1);
  startWithVault();
  open(agePath);
  editor().uiText->moveCursor(QTextCursor::End);
  editor().uiText->insertPlainText("!");
  QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
  auto seen = AnswerDialog(QMessageBox::Ok);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->text, "File saved successfully");
  settle();
  keyfern::ui::FolderWatcher::SetBudgetForTesting(0);
  EXPECT_FALSE(tree().IsWatching());
  bool trashShown = false;
  for (std::int32_t id = 0; id < tree().allData().size(); ++id) {
    const std::string& p = tree().allData().node(id).path;
    trashShown = trashShown || (p.find("/.trash/mail.") != std::string::npos && p.size() > 3 &&
                                p.compare(p.size() - 3, 3, ".pq") == 0);
  }
  EXPECT_TRUE(trashShown);
  QTest::qWait(4 * keyfern::ui::FolderWatcher::kDelayMs);
  settle();
  EXPECT_EQ(errorLine(), "");
  EXPECT_EQ(text(), ageText + "!");
}

}  // namespace
