// SPDX-License-Identifier: GPL-3.0-or-later
// Saving from the editor, end to end: the provider by content, the names, the two
// confirmations, the previous version in the trash and the files on disk.
#include <QTextCursor>
#include <sys/stat.h>

#include "ShellTestSupport.h"

using namespace keyfern::test;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int trashCount(const fs::path& vault) {
  int n = 0;
  if (!fs::exists(vault / ".trash")) return 0;
  for (const auto& e : fs::directory_iterator(vault / ".trash"))
    if (e.path().extension() != ".json") ++n;
  return n;
}

struct SavingWorld : ShellWorld {
  std::string decryptAge(const fs::path& p) {
    auto ap = keyfern::NewAgeProvider(plainIdentity.string(), "");
    auto t = (*ap)->ReadEncryptedTextFromFile(p.string(), "");
    EXPECT_TRUE(t.ok()) << t.err.Message();
    return t.value;
  }
  std::string decryptGPG(const fs::path& p) {
    auto gp = keyfern::NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
    auto t = (*gp)->ReadEncryptedTextFromFile(p.string(), "");
    EXPECT_TRUE(t.ok()) << t.err.Message();
    return t.value;
  }
  void typeAndSave(const std::string& extra) {
    // Inserted where the user's cursor is, as typing would (key clicks cannot type a newline).
    editor().uiText->moveCursor(QTextCursor::End);
    editor().uiText->textCursor().insertText(QString::fromStdString(extra));
    QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
  }
  // Waits for the editor's "saved" notice and closes it.
  void expectSaved() {
    auto seen = AnswerDialog(QMessageBox::Ok);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->text, "File saved successfully");
    settle();
  }
};

using SavingTest = SavingWorld;

TEST_F(SavingTest, ExistingAgeFileIsReencryptedAndItsPreviousVersionTrashed) {
  makeVault();
  startWithVault();
  open(agePath);
  typeAndSave("\nmore");
  expectSaved();
  EXPECT_EQ(decryptAge(agePath), ageText + "\nmore");
  EXPECT_EQ(trashCount(vault), 1);
  EXPECT_FALSE(editor().IsDirty());
  EXPECT_FALSE(tree().IsDisabled());

  typeAndSave("!");
  expectSaved();
  EXPECT_EQ(trashCount(vault), 2);
}

TEST_F(SavingTest, LegacyFileStaysLegacyWhateverTheDefault) {
  makeVault();
  setPref("EncryptionMode", "age");
  startWithVault();
  open(gpgPath);
  typeAndSave("2");
  expectSaved();
  EXPECT_EQ(decryptGPG(gpgPath), gpgText + "2");
  EXPECT_FALSE(fs::exists(vault / "legacy.pq"));
}

TEST_F(SavingTest, AgeFileWithoutEndingIsWrittenBesideItWithPq) {
  makeVault();
  const fs::path bare = vault / "github";
  fs::copy_file(agePath, bare);
  startWithVault();
  open(bare);
  EXPECT_EQ(text(), ageText);
  typeAndSave("x");
  expectSaved();
  EXPECT_EQ(decryptAge(vault / "github.pq"), ageText + "x");
  EXPECT_EQ(decryptAge(bare), ageText);  // left where it was, not trashed
  EXPECT_EQ(trashCount(vault), 0);
}

TEST_F(SavingTest, NewSecretGetsTheProvidersEndingAndAppearsInTheTree) {
  makeVault();
  startWithVault();
  open(vault / "notes");
  editor().uiTextFileName->setText("list.txt");
  typeAndSave("new secret");
  expectSaved();
  const fs::path written = vault / "notes" / "list.pq";
  EXPECT_EQ(decryptAge(written), "new secret");
  struct stat st{};
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(WaitFor([&] { return findRow(written.string()).isValid(); }));
  ASSERT_TRUE(WaitFor([&] { return editor().GetCurrentPath() == written.string() && !editor().IsNewFile(); }));

  // The same with the legacy provider chosen.
  open(vault / "notes");
  editor().uiProviderSelect->setCurrentIndex(1);
  settle();
  editor().uiTextFileName->setText("old.txt");
  typeAndSave("legacy secret");
  expectSaved();
  EXPECT_EQ(decryptGPG(vault / "notes" / "old.gpg"), "legacy secret");
}

TEST_F(SavingTest, ExistingNameAsksAndNoLeavesBothFiles) {
  makeVault();
  startWithVault();
  open(vault / "notes");
  editor().uiTextFileName->setText("mail.txt");  // becomes mail.pq, which exists
  typeAndSave("other");
  auto seen = AnswerDialog(QMessageBox::No);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, "File Already Exists");
  EXPECT_EQ(seen->text, "A file named 'mail.pq' already exists.\n\nOverwrite it?");
  settle();
  EXPECT_EQ(errorLine(), "Error: save cancelled to prevent overwrite");
  EXPECT_EQ(decryptAge(agePath), ageText);
  EXPECT_FALSE(fs::exists(vault / "notes" / "mail.txt"));

  // Yes overwrites, keeping the old one in the trash.
  QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
  ASSERT_TRUE(AnswerDialog(QMessageBox::Yes));
  expectSaved();
  EXPECT_EQ(decryptAge(agePath), "other");
  EXPECT_EQ(trashCount(vault), 1);
}

TEST_F(SavingTest, NoOwnKeyTickedAsksAboutLockout) {
  makeVault();
  startWithVault();
  open(agePath);
  list().rows.at(lower(myRecipient)).check->click();
  list().rows.at(lower(contactRecipient)).check->click();
  QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
  auto seen = AnswerDialog(QMessageBox::No);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, "Potential Lockout!");
  EXPECT_EQ(seen->text,
            "You have not selected your own identity for this file.\n\nYou will be unable to open this file again. "
            "Proceed anyway?");
  settle();
  EXPECT_EQ(errorLine(), "Error: save cancelled to prevent lockout");
  EXPECT_EQ(decryptAge(agePath), ageText);
  EXPECT_EQ(trashCount(vault), 0);
}

TEST_F(SavingTest, LockedProviderRefusesToSave) {
  makeVault(/*protectedIdentity=*/true);
  startWithVault();
  open(vault / "notes");
  typeAndSave("x");
  settle();
  EXPECT_EQ(errorLine(), "Error: the chosen encryption provider is not configured or locked");
  EXPECT_FALSE(fs::exists(vault / "notes" / "notes.pq"));
}

TEST_F(SavingTest, RecipientFilesAreWrittenAsPlainText) {
  makeVault();
  const fs::path bob = vault / "recipients" / "bob.txt";
  fs::permissions(bob, fs::perms(0640));
  startWithVault();
  open(bob);
  typeAndSave("# bob\n");
  expectSaved();
  EXPECT_EQ(ReadText(bob), contactRecipient + "\n# bob\n");
  struct stat st{};
  ::stat(bob.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(trashCount(vault), 0);

  open(vault / "recipients");
  editor().uiTextFileName->setText("carol.txt");
  typeAndSave(NewContactRecipient());
  expectSaved();
  const fs::path carol = vault / "recipients" / "carol.txt";
  ASSERT_TRUE(fs::exists(carol));
  EXPECT_EQ(ReadText(carol).rfind("age1pq", 0), 0u);
  ::stat(carol.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SavingNames, EndingRule) {
  struct Case {
    const char* in;
    const char* ending;
    const char* out;
  };
  for (Case c : {Case{"/v/list.txt", ".pq", "/v/list.pq"}, Case{"/v/github", ".pq", "/v/github.pq"},
                 Case{"/v/old.gpg", ".pq", "/v/old.pq"}, Case{"/v/a.b.pq", ".pq", "/v/a.b.pq"},
                 Case{"/v/list.txt", ".gpg", "/v/list.gpg"}, Case{"/v.d/name", ".gpg", "/v.d/name.gpg"}})
    EXPECT_EQ(keyfern::app::Shell::withEnding(c.in, c.ending), c.out) << c.in;
}

}  // namespace
