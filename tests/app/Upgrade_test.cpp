// SPDX-License-Identifier: GPL-3.0-or-later
// Upgrading legacy files from the editor and for the whole vault, and what the settings
// window is handed, end to end.
#include "ShellTestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <fstream>

#include "AddressBook.h"
#include "AgeProtection.h"
#include "age/Age.h"
#include "age/KeyIdentity.h"

using namespace keyfern::test;

namespace {

using Upgrade = ShellWorld;

int trashCount(const fs::path& vault) {
  int n = 0;
  if (!fs::exists(vault / ".trash")) return 0;
  for (const auto& e : fs::directory_iterator(vault / ".trash"))
    if (e.path().extension() != ".json") ++n;
  return n;
}

TEST_F(Upgrade, OpenLegacyFileBecomesAnAgeFileInPlace) {
  makeVault();
  startWithVault();
  open(gpgPath);
  ASSERT_TRUE(editor().uiUpgradeButton->isVisible());
  QTest::mouseClick(editor().uiUpgradeButton, Qt::LeftButton);
  const fs::path pq = vault / "legacy.pq";
  ASSERT_TRUE(WaitFor([&] { return editor().GetCurrentPath() == pq.string(); }));
  settle();
  EXPECT_FALSE(fs::exists(gpgPath));
  EXPECT_TRUE(fs::exists(pq));
  EXPECT_EQ(status(), "Post-Quantum Hybrid (ML-KEM)");
  EXPECT_EQ(text(), gpgText);
  EXPECT_FALSE(editor().uiUpgradeButton->isVisible());
  EXPECT_FALSE(st().isMigrating);
  ASSERT_TRUE(WaitFor([&] { return findRow(pq.string()).isValid(); }));
}

TEST_F(Upgrade, ExistingTargetIsAskedAboutAndTrashedOnYes) {
  makeVault();
  const fs::path pq = vault / "legacy.pq";
  WriteFile(pq, "occupant");
  startWithVault();
  open(gpgPath);

  bool result = true;
  bool called = false;
  shell->onMigrate([&](bool ok) {
    called = true;
    result = ok;
  });
  auto seen = AnswerDialog(QMessageBox::No);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, "File Already Exists");
  EXPECT_EQ(seen->text, "A file named 'legacy.pq' already exists.\n\nOverwrite it during migration?");
  EXPECT_TRUE(called);
  EXPECT_FALSE(result);
  EXPECT_EQ(ReadText(pq), "occupant");
  EXPECT_TRUE(fs::exists(gpgPath));

  called = false;
  shell->onMigrate([&](bool ok) {
    called = true;
    result = ok;
  });
  ASSERT_TRUE(AnswerDialog(QMessageBox::Yes));
  // Clicks are ignored while the upgrade runs.
  EXPECT_TRUE(st().isMigrating || called);
  ASSERT_TRUE(WaitFor([&] { return called; }));
  EXPECT_TRUE(result);
  EXPECT_EQ(trashCount(vault), 1);
  EXPECT_FALSE(fs::exists(gpgPath));
  settle();
  EXPECT_EQ(editor().GetCurrentPath(), pq.string());
}

TEST_F(Upgrade, ClicksAreIgnoredWhileAFileIsUpgraded) {
  makeVault();
  startWithVault();
  open(gpgPath);
  {
    std::unique_lock lock(st().mu);
    st().isMigrating = true;
  }
  const auto before = st().currentLoadID.load();
  (void)shell->onDirClick((vault / "notes").string());
  (void)shell->onFileClick(agePath.string());
  EXPECT_EQ(st().currentLoadID.load(), before);
  EXPECT_EQ(editor().GetCurrentPath(), gpgPath.string());
  std::unique_lock lock(st().mu);
  st().isMigrating = false;
}

TEST_F(Upgrade, WithoutLegacySupportBothUpgradesRefuse) {
  makeVault();
  prefs->SetBool("GPGEnabled", false);
  startWithVault();
  open(agePath);
  bool result = true;
  shell->onMigrate([&](bool ok) { result = ok; });
  auto seen = AnswerDialog(QMessageBox::Ok);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->text, "both GPG and Age providers must be configured to migrate");
  EXPECT_FALSE(result);
  const keyfern::Error err = shell->onBatchMigrate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "environment not ready for batch migration");
}

TEST_F(Upgrade, WholeVaultIsUpgradedAndTheTreeReloaded) {
  makeVault();
  auto gp = keyfern::NewGPGProvider((dir / "plain" / "secring.gpg").string(), (dir / "plain" / "pubring.gpg").string());
  startWithVault();
  const fs::path second = vault / "notes" / "second.gpg";
  ASSERT_FALSE((*gp)->WriteEncryptedTextToFilePath(second.string(), "two", {}));
  const int before = shell->CryptoAppliedCount();
  ASSERT_FALSE(shell->onBatchMigrate());
  ASSERT_TRUE(waitNextApply(before, 20000));
  settle();
  EXPECT_FALSE(fs::exists(gpgPath));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(vault / "legacy.pq"));
  EXPECT_TRUE(fs::exists(vault / "notes" / "second.pq"));
  ASSERT_TRUE(WaitFor([&] { return findRow((vault / "notes" / "second.pq").string()).isValid(); }));
  auto seen = AnswerDialog(QMessageBox::Ok);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, "Batch Success");
  EXPECT_EQ(seen->text, "Vault migration complete.\n\n2 of 2 legacy files upgraded.");
}

TEST_F(Upgrade, SettingsAuditCountsTheVaultOrSaysThereIsNone) {
  start();
  keyfern::VaultAudit none = shell->settingsAudit();
  EXPECT_EQ(none.Recommendation, "No vault directory loaded.");
  EXPECT_EQ(none.SecurityScore, 0);
  EXPECT_EQ(none.TotalFiles, 0);
  shell.reset();

  makeVault();
  startWithVault();
  keyfern::VaultAudit audit = shell->settingsAudit();
  EXPECT_EQ(audit.PQFiles, 2);  // mail.pq, and broken.pq by its name
  EXPECT_EQ(audit.GPGFiles, 1);
  EXPECT_EQ(audit.Recommendation, "Upgrade 1 legacy files to Post-Quantum encryption.");
}

TEST_F(Upgrade, SettingsButtonOpensTheSettingsWindowWithTheVaultAudit) {
  makeVault();
  startWithVault();
  shell->configBtn->click();
  QWidget* settings = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->windowTitle() == "Vault Security & Configuration") settings = w;
  }
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->size(), QSize(750, 600));
  // The audit fills the window in once its worker has walked the vault.
  EXPECT_TRUE(WaitFor([&] {
    for (QLabel* l : settings->findChildren<QLabel*>())
      if (l->text().contains("Upgrade 1 legacy files to Post-Quantum encryption.")) return true;
    return false;
  }));
  settings->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(Upgrade, AddressBookButtonOpensTheAddressBookOnTheShellsProvidersAndVault) {
  makeVault();
  startWithVault();
  shell->addressBookBtn->click();
  QWidget* book = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->windowTitle() == "Collaborative Contacts & Access Control") book = w;
  }
  ASSERT_NE(book, nullptr);
  auto* age = qobject_cast<keyfern::ui::AddressBook*>(book)->tabPage(keyfern::ui::AddressBook::AgeTab);
  auto* gpg = qobject_cast<keyfern::ui::AddressBook*>(book)->tabPage(keyfern::ui::AddressBook::GPGTab);
  QPushButton* own = nullptr;
  for (QPushButton* b : age->findChildren<QPushButton*>())
    if (b->text() == "PQ Hybrid Key (Owner)") own = b;
  ASSERT_NE(own, nullptr);
  bool gpgOwner = false;
  for (QPushButton* b : gpg->findChildren<QPushButton*>()) gpgOwner |= b->text().endsWith(" (Owner)");
  EXPECT_TRUE(gpgOwner);
  own->click();
  ASSERT_TRUE(WaitFor([&] {
    for (QLabel* l : age->findChildren<QLabel*>())
      if (l->text() == "notes/mail.pq") return true;
    return false;
  }));
  book->close();
  settle();
}

TEST_F(Upgrade, ClosingWhileWorkIsInFlightIsClean) {
  makeVault();
  startWithVault();
  (void)shell->onFileClick(gpgPath.string());
  shell->refreshCrypto();
  shell.reset();  // waits for the workers; their results find no shell
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  SUCCEED();
}

}  // namespace

namespace {

// A vault file encrypted by another age tool to the user's classical X25519 key only; the
// identity file holds that key beside the hybrid one.
fs::path classicalFile(ShellWorld& w, const std::string& bytes) {
  auto id = keyfern::age::KeyIdentity::Generate(keyfern::age::KeyType::X25519);
  EXPECT_TRUE(id.ok());
  std::ofstream(w.plainIdentity, std::ios::app) << (*id)->String() << "\n";
  const fs::path path = w.vault / "old-login.pq";
  auto enc = keyfern::age::Encrypt(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                   {(*id)->Recipient()});
  EXPECT_TRUE(enc.ok()) << enc.err.Message();
  WriteFile(path, std::string(enc->begin(), enc->end()));
  return path;
}

}  // namespace

TEST_F(Upgrade, ClassicalAgeFileIsLabelledHonestlyAndReencryptedToPostQuantumKeys) {
  makeVault();
  prefs->SetBool("GPGEnabled", false);  // the age upgrade needs no legacy support
  const std::string secret = "classic-password\nnotes";
  const fs::path path = classicalFile(*this, secret);
  startWithVault();
  open(path);
  EXPECT_EQ(status(), "Classical X25519 (Not Post-Quantum)");
  EXPECT_EQ(keyfern::ui::GetImportance(editor().uiEncryptionStatus), keyfern::ui::Importance::Warning);
  EXPECT_EQ(text(), secret);
  ASSERT_TRUE(editor().uiUpgradeButton->isVisible());

  // Declining changes nothing.
  const std::string before = ReadText(path);
  QTest::mouseClick(editor().uiUpgradeButton, Qt::LeftButton);
  auto seen = AnswerDialog(QMessageBox::No);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, "Upgrade to Post-Quantum");
  settle();
  EXPECT_EQ(ReadText(path), before);

  QTest::mouseClick(editor().uiUpgradeButton, Qt::LeftButton);
  ASSERT_TRUE(AnswerDialog(QMessageBox::Yes));
  ASSERT_TRUE(WaitFor([&] { return status() == "Post-Quantum Hybrid (ML-KEM)"; }));
  settle();
  EXPECT_EQ(*keyfern::ReadAgeProtection(path.string()), keyfern::AgeProtection::PostQuantum);
  EXPECT_EQ(editor().GetCurrentPath(), path.string());
  EXPECT_EQ(text(), secret);
  EXPECT_FALSE(editor().uiUpgradeButton->isVisible());
  EXPECT_FALSE(st().isMigrating);
  EXPECT_EQ(trashCount(vault), 1);  // the classical version, kept
  open(path);
  EXPECT_EQ(text(), secret);
}
