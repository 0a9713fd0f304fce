// SPDX-License-Identifier: GPL-3.0-or-later
// Opening files and folders from the tree, end to end: real providers, real files, the
// real editor and recipient list.
#include "ShellTestSupport.h"

using namespace keyfern::test;
using keyfern::ui::Importance;

namespace {

using Opening = ShellWorld;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(Opening, AgeFileShowsItsTextStatusAndTickedRecipients) {
  makeVault();
  startWithVault();
  open(agePath);
  EXPECT_EQ(text(), ageText);
  EXPECT_EQ(status(), "Post-Quantum Hybrid (ML-KEM)");
  EXPECT_EQ(keyfern::ui::GetImportance(editor().uiEncryptionStatus), Importance::Success);
  EXPECT_EQ(errorLine(), "");
  // Own key and the contact offered, only the file's recipient ticked.
  EXPECT_EQ(offered().size(), 2u);
  EXPECT_EQ(ticked(), std::vector<std::string>{lower(myRecipient)});
  EXPECT_TRUE(listEnabled());
  EXPECT_FALSE(editor().IsDirty());
  EXPECT_FALSE(editor().uiUpgradeButton->isVisible());
}

// Content that is not text, opened through the window: the note stands in for it, nothing
// can copy or edit it, and a change of recipients re-encrypts the exact bytes.
TEST_F(Opening, BinarySecretIsShownAsANoteAndKeptByteForByte) {
  makeVault();
  keyfern::Bytes bytes(4096);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + 7) % 256);
  const fs::path bin = vault / "notes" / "blob.pq";
  {
    auto ap = keyfern::NewAgeProvider(plainIdentity.string(), "");
    ASSERT_TRUE(ap.ok());
    ASSERT_FALSE((*ap)->WriteEncryptedBytesToFilePath(bin.string(), bytes, {}));
  }
  startWithVault();
  open(bin);
  EXPECT_EQ(text(), "binary content, 4096 bytes: not shown");
  EXPECT_TRUE(editor().uiText->isReadOnly());
  EXPECT_FALSE(editor().uiCopyButton->isEnabled());
  EXPECT_FALSE(editor().uiGenerateButton->isEnabled());
  EXPECT_FALSE(editor().uiSaveButton->isEnabled());

  // Tick the contact as well and save: the file holds the same bytes for both keys.
  std::string contact;
  for (const std::string& r : offered())
    if (lower(r) != lower(myRecipient)) contact = r;
  ASSERT_FALSE(contact.empty());
  list().rows.at(contact).check->click();
  ASSERT_EQ(ticked().size(), 2u);
  ASSERT_TRUE(editor().uiSaveButton->isEnabled());
  QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
  auto seen = AnswerDialog(QMessageBox::Ok);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->text, "File saved successfully");
  auto ap = keyfern::NewAgeProvider(plainIdentity.string(), "");
  ASSERT_TRUE(ap.ok());
  (*ap)->SetVaultRoot(vault.string());  // knows the contact
  auto back = (*ap)->ReadEncryptedBytesFromFile(bin.string(), "");
  ASSERT_TRUE(back.ok()) << back.err.Message();
  EXPECT_EQ(back.value, bytes);
  auto meta = (*ap)->GetFileMetadata(bin.string());
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->RecipientFingerprints.size(), 2u);
}

TEST_F(Opening, EachKindOfFileGetsItsStatusAndListState) {
  makeVault();
  startWithVault();
  struct Case {
    fs::path path;
    const char* status;
    Importance importance;
    bool listEnabled;
    std::string text;
  };
  const Case cases[] = {
      {gpgPath, "Legacy PGP (RSA/Legacy)", Importance::Danger, true, gpgText},
      {vault / "broken.pq", "PQ File (Locked - Check PQ Pwd)", Importance::Danger, false, ""},
      {vault / "readme.txt", "Unknown Format", Importance::Medium, true, ""},
      {vault / "recipients" / "bob.txt", "Identity / Public Key (Plaintext)", Importance::Medium, true,
       contactRecipient + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    open(c.path);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(keyfern::ui::GetImportance(editor().uiEncryptionStatus), c.importance);
    EXPECT_EQ(listEnabled(), c.listEnabled);
    EXPECT_EQ(text(), c.text);
    EXPECT_EQ(errorLine(), "");
  }
  // The legacy file offers the upgrade; the unknown one offers nobody.
  open(gpgPath);
  EXPECT_TRUE(editor().uiUpgradeButton->isVisible());
  EXPECT_FALSE(ticked().empty());
  open(vault / "readme.txt");
  EXPECT_TRUE(offered().empty());
}

TEST_F(Opening, LockedIdentityShowsNothingUntilUnlocked) {
  makeVault(/*protectedIdentity=*/true);
  startWithVault();
  open(agePath);
  // Without the passphrase there is no age provider to recognise the file.
  EXPECT_EQ(status(), "PQ File (Locked - Check PQ Pwd)");
  EXPECT_EQ(text(), "");
  EXPECT_EQ(errorLine(), "");
  EXPECT_FALSE(listEnabled());

  // Unlocking reads the selected file: the status never claims a file whose content is
  // not shown.
  const int before = shell->CryptoAppliedCount();
  QTest::keyClicks(st().pqPasswordEntry, kAgePass);
  ASSERT_TRUE(waitNextApply(before));
  settle();
  EXPECT_EQ(status(), "Post-Quantum Hybrid (ML-KEM)");
  EXPECT_TRUE(listEnabled());
  EXPECT_EQ(text(), ageText);

  open(gpgPath);
  open(agePath);
  EXPECT_EQ(text(), ageText);
}

TEST_F(Opening, WrongKeyShowsTheProviderErrorAndNoText) {
  makeVault();
  // A file for somebody else only.
  auto other = keyfern::age::KeyIdentity::Generate(keyfern::age::KeyType::Hybrid);
  const fs::path foreign = vault / "foreign.pq";
  {
    auto ap = keyfern::NewAgeProvider(plainIdentity.string(), "");
    (*ap)->SetVaultRoot(vault.string());
    ASSERT_FALSE((*ap)->WriteEncryptedTextToFilePath(foreign.string(), "x", {contactRecipient}));
  }
  startWithVault();
  open(foreign);
  EXPECT_EQ(status(), "Post-Quantum Hybrid (ML-KEM)");
  EXPECT_EQ(text(), "");
  EXPECT_NE(errorLine(), "");
  EXPECT_EQ(errorLine().rfind("Error: ", 0), 0u);
  EXPECT_EQ(ticked(), std::vector<std::string>{lower(contactRecipient)});
}

TEST_F(Opening, TwoQuickClicksShowOnlyTheSecond) {
  makeVault();
  startWithVault();
  // Both evaluations are started before either result is applied.
  (void)shell->onFileClick(gpgPath.string());
  (void)shell->onFileClick(agePath.string());
  settle();
  EXPECT_EQ(editor().GetCurrentPath(), agePath.string());
  EXPECT_EQ(text(), ageText);
  EXPECT_EQ(status(), "Post-Quantum Hybrid (ML-KEM)");
  QTest::qWait(50);
  settle();
  EXPECT_EQ(text(), ageText);
}

TEST_F(Opening, FolderClickPreparesANewSecretForTheChosenProvider) {
  makeVault();
  startWithVault();
  open(vault / "notes");
  EXPECT_TRUE(editor().IsNewFile());
  EXPECT_EQ(editor().uiTextFileName->text(), "notes.txt");
  EXPECT_EQ(status(), "Encrypting with Post-Quantum (.pq)");
  EXPECT_EQ(ticked(), std::vector<std::string>{lower(myRecipient)});
  EXPECT_FALSE(editor().IsDirty());

  // Choosing the legacy provider offers the legacy keys, since they will encrypt the file.
  editor().uiProviderSelect->setCurrentIndex(1);
  settle();
  EXPECT_EQ(status(), "Encrypting with Legacy PGP (.gpg)");
  EXPECT_TRUE(listEnabled());
  ASSERT_FALSE(offered().empty());
  for (const std::string& f : offered()) EXPECT_EQ(f.rfind("age1", 0), std::string::npos) << f;
  // The legacy own keys are ticked in place of the age key, and that is no unsaved change.
  EXPECT_FALSE(ticked().empty());
  for (const std::string& f : ticked()) EXPECT_EQ(f.rfind("age1", 0), std::string::npos) << f;
  EXPECT_FALSE(editor().IsDirty());
  EXPECT_TRUE(list().HasOwnSelected());

  // A rebuild of the providers keeps that choice.
  const int before = shell->CryptoAppliedCount();
  shell->refreshCrypto();
  ASSERT_TRUE(waitNextApply(before));
  settle();
  EXPECT_EQ(status(), "Encrypting with Legacy PGP (.gpg)");
  EXPECT_TRUE(editor().IsNewFile());
}

TEST_F(Opening, UnsavedChangesLockTheTreeUntilUndone) {
  makeVault();
  startWithVault();
  open(agePath);
  EXPECT_FALSE(tree().IsDisabled());
  QTest::keyClicks(editor().uiText, "!");
  EXPECT_TRUE(editor().IsDirty());
  EXPECT_TRUE(tree().IsDisabled());
  QTest::keyClick(editor().uiText, Qt::Key_Backspace);
  EXPECT_FALSE(editor().IsDirty());
  EXPECT_FALSE(tree().IsDisabled());

  // Ticking a recipient is a change too.
  list().rows.at(lower(contactRecipient)).check->click();
  EXPECT_TRUE(tree().IsDisabled());
}

TEST_F(Opening, RenamingTheOpenFileFollowsItAndTrashingItClearsTheEditor) {
  makeVault();
  startWithVault();
  open(agePath);
  const fs::path renamed = vault / "notes" / "mail2.pq";
  tree().handleRename(agePath.string());
  QDialog* d = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) != nullptr; }));
  d->findChild<QLineEdit*>()->setText("mail2.pq");
  d->accept();
  settle();
  EXPECT_EQ(editor().GetCurrentPath(), renamed.string());
  EXPECT_EQ(text(), ageText);
  EXPECT_EQ(status(), "Post-Quantum Hybrid (ML-KEM)");

  tree().handleDelete(renamed.string());
  auto seen = AnswerDialog(QMessageBox::Yes);
  ASSERT_TRUE(seen);
  settle();
  EXPECT_FALSE(fs::exists(renamed));
  EXPECT_EQ(editor().GetCurrentPath(), "");
  EXPECT_EQ(text(), "");
}

TEST_F(Opening, LoadingTheVaultRemembersItAndRemovesStrayTempFiles) {
  makeVault();
  const fs::path stray = vault / "notes" / "mail.pq.tmp.12345";
  WriteFile(stray, "half written");
  prefs->Remove("LastDirectoryLoaded");
  start();
  EXPECT_EQ(tree().uiTree->model()->rowCount(), 0);
  ASSERT_FALSE(tree().LoadDirectory(vault.string()));
  ASSERT_TRUE(WaitFor([&] { return prefs->String("LastDirectoryLoaded").toStdString() == vault.string(); }));
  EXPECT_FALSE(fs::exists(stray));
  // The age provider now lists the vault's contacts.
  settle();
  ASSERT_TRUE(WaitFor([&] { return st().ageProvider && st().ageProvider->GetAvailableRecipients().size() == 2; }));
}

TEST_F(Opening, ADeletedLastVaultOpensAnEmptyTreeQuietly) {
  setPref("LastDirectoryLoaded", (dir / "gone").string());
  start();
  settle();
  EXPECT_EQ(tree().uiTree->model()->rowCount(), 0);
  EXPECT_EQ(OpenMessageBox(), nullptr);
  EXPECT_EQ(prefs->String("LastDirectoryLoaded").toStdString(), (dir / "gone").string());
}

TEST_F(Opening, RecipientFileRuleIsLexicalAndOnlyBelowTheVaultsFolder) {
  start();
  setPref("LastDirectoryLoaded", "/v/vault");
  struct Case {
    const char* path;
    bool expected;
  };
  for (Case c : {Case{"/v/vault/recipients/bob.txt", true}, Case{"/v/vault/recipients/team/x", true},
                 Case{"/v/vault/recipients", false}, Case{"/v/vault/recipients/", false},
                 Case{"/v/vault/a/recipients/bob.txt", false}, Case{"/v/other/recipients/bob.txt", false},
                 Case{"/v/vault/x/../recipients/bob.txt", true}, Case{"/v/vault/notes.pq", false}})
    EXPECT_EQ(shell->isRecipientFile(c.path), c.expected) << c.path;
  setPref("LastDirectoryLoaded", "");
  EXPECT_FALSE(shell->isRecipientFile("/v/vault/recipients/bob.txt"));
}

}  // namespace
