// SPDX-License-Identifier: GPL-3.0-or-later
// The crypto session end to end: real providers built from real key files, the password
// fields typed into, the real debounce timers and the real permission prompt.
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <sys/stat.h>

#include <thread>

#include "ShellTestSupport.h"

using namespace keyfern::test;
using keyfern::app::Shell;

namespace {

using CryptoSession = ShellWorld;

int modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

bool badgeShown(QLineEdit* entry, QWidget* authBox) { return authBox->isVisible() && !entry->isVisible(); }
bool fieldShown(QLineEdit* entry, QWidget* authBox) { return entry->isVisible() && !authBox->isVisible(); }

TEST_F(CryptoSession, NoSettingsShowsBothFieldsAndNotConfigured) {
  start();
  EXPECT_TRUE(fieldShown(st().pqPasswordEntry, st().pqAuthBox));
  EXPECT_TRUE(fieldShown(st().gpgPasswordEntry, st().gpgAuthBox));
  EXPECT_TRUE(st().gpgAuthWrapper->isVisible());
  EXPECT_EQ(st().ageStatusBinding.Get(), "Status: Not Configured");
  EXPECT_FALSE(st().ageUnlockedBinding.Get());
  EXPECT_EQ(st().ageProvider, nullptr);
  EXPECT_EQ(st().gpgProvider, nullptr);
  // Whatever is typed, no identity means not configured.
  QTest::keyClicks(st().pqPasswordEntry, "abc");
  const int n = shell->CryptoAppliedCount();
  ASSERT_TRUE(waitNextApply(n));
  EXPECT_EQ(st().ageStatusBinding.Get(), "Status: Not Configured");
}

TEST_F(CryptoSession, TypingABurstRebuildsOnceHalfASecondAfterTheLastKey) {
  setPref("AgeIdentityPath", protectedIdentity.string());
  start();
  EXPECT_TRUE(fieldShown(st().pqPasswordEntry, st().pqAuthBox));
  EXPECT_EQ(st().ageStatusBinding.Get(), "Status: Locked (" + QString::fromStdString(
      keyfern::NewAgeProvider(protectedIdentity.string(), "").err.Message()) + ")");

  const int before = shell->CryptoAppliedCount();
  for (const char* c : {"a", "g", "e", "-", "p", "a", "s", "s"}) {
    QTest::keyClicks(st().pqPasswordEntry, c);
    QTest::qWait(60);
  }
  QElapsedTimer sinceLast;
  sinceLast.start();
  ASSERT_TRUE(waitNextApply(before));
  EXPECT_GE(sinceLast.elapsed(), 400);  // the timer waits 500 ms from the last keystroke
  QTest::qWait(300);
  EXPECT_EQ(shell->CryptoAppliedCount(), before + 1);

  EXPECT_TRUE(badgeShown(st().pqPasswordEntry, st().pqAuthBox));
  EXPECT_EQ(shell->pqActiveLabel->text(), "PQ Identity Active");
  EXPECT_EQ(st().ageStatusBinding.Get(), "Status: Identity Unlocked (Ready)");
  EXPECT_TRUE(st().ageUnlockedBinding.Get());
  EXPECT_NE(st().ageProvider, nullptr);
}

TEST_F(CryptoSession, WrongPassphraseStaysLockedWithTheReason) {
  setPref("AgeIdentityPath", protectedIdentity.string());
  start();
  const int before = shell->CryptoAppliedCount();
  QTest::keyClicks(st().pqPasswordEntry, "wrong");
  ASSERT_TRUE(waitNextApply(before));
  EXPECT_TRUE(fieldShown(st().pqPasswordEntry, st().pqAuthBox));
  EXPECT_TRUE(st().ageStatusBinding.Get().startsWith("Status: Locked ("));
  EXPECT_FALSE(st().ageUnlockedBinding.Get());
  EXPECT_EQ(st().ageProvider, nullptr);

  // A missing identity file is locked with its error too.
  setPref("AgeIdentityPath", (keys / "missing.txt").string());
  const int n = shell->CryptoAppliedCount();
  ASSERT_TRUE(waitNextApply(n));
  EXPECT_TRUE(st().ageStatusBinding.Get().startsWith("Status: Locked ("));
}

TEST_F(CryptoSession, PlainKeysUnlockWithEmptyFieldsAndComeBackAfterLogout) {
  const fs::path rings = CopyKeyrings(dir, "plain");
  setPref("AgeIdentityPath", plainIdentity.string());
  setPref("GnuPGPath", rings.string());
  start();
  EXPECT_TRUE(badgeShown(st().pqPasswordEntry, st().pqAuthBox));
  EXPECT_TRUE(badgeShown(st().gpgPasswordEntry, st().gpgAuthBox));
  EXPECT_EQ(shell->gpgActiveLabel->text(), "GnuPG Active");

  struct Side {
    QPushButton* logout;
    QLineEdit* entry;
    QWidget* box;
  };
  for (Side s : {Side{shell->pqLogoutBtn, st().pqPasswordEntry, st().pqAuthBox},
                 Side{shell->gpgLogoutBtn, st().gpgPasswordEntry, st().gpgAuthBox}}) {
    const auto oldAge = st().ageProvider;
    const int before = shell->CryptoAppliedCount();
    QTest::mouseClick(s.logout, Qt::LeftButton);
    // The field is back at once, empty, and no debounce was started by emptying it.
    EXPECT_TRUE(s.entry->isVisible());
    EXPECT_TRUE(s.entry->text().isEmpty());
    EXPECT_FALSE(st().debounceTimer->isActive());
    ASSERT_TRUE(waitNextApply(before));
    EXPECT_TRUE(badgeShown(s.entry, s.box));
    // Every rebuild replaces the providers and wipes the old ones.
    EXPECT_NE(st().ageProvider, oldAge);
    EXPECT_FALSE(oldAge->TestPassword(""));
  }
}

TEST_F(CryptoSession, ProtectedKeyringNeedsItsPassphraseAndLogoutLocksIt) {
  setPref("GnuPGPath", CopyKeyrings(dir, "protected").string());
  start();
  EXPECT_TRUE(fieldShown(st().gpgPasswordEntry, st().gpgAuthBox));
  EXPECT_NE(st().gpgProvider, nullptr);  // opened, but locked

  int before = shell->CryptoAppliedCount();
  QTest::keyClicks(st().gpgPasswordEntry, kFixturePassphrase);
  ASSERT_TRUE(waitNextApply(before));
  EXPECT_TRUE(badgeShown(st().gpgPasswordEntry, st().gpgAuthBox));

  before = shell->CryptoAppliedCount();
  QTest::mouseClick(shell->gpgLogoutBtn, Qt::LeftButton);
  ASSERT_TRUE(waitNextApply(before));
  EXPECT_TRUE(fieldShown(st().gpgPasswordEntry, st().gpgAuthBox));
  EXPECT_TRUE(st().gpgPasswordEntry->text().isEmpty());
}

// Logging out of the identity that opened the shown secret takes the plaintext out of the
// editor and its copy off the clipboard; unsaved changes stay; the other logout changes nothing.
TEST_F(CryptoSession, LogoutClearsTheSecretItOpenedAndItsClipboardCopy) {
  makeVault(true);
  startWithVault();
  auto unlock = [&] {
    const int before = shell->CryptoAppliedCount();
    QTest::keyClicks(st().pqPasswordEntry, kAgePass);
    ASSERT_TRUE(waitNextApply(before));
    ASSERT_TRUE(st().ageUnlockedBinding.Get());
  };
  auto logout = [&](QPushButton* button) {
    const int before = shell->CryptoAppliedCount();
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitNextApply(before));
    settle();
  };
  unlock();
  open(agePath);
  QTest::mouseClick(editor().uiCopyButton, Qt::LeftButton);
  ASSERT_EQ(QGuiApplication::clipboard()->text().toStdString(), "mail-password");

  logout(shell->gpgLogoutBtn);  // the legacy keys are not the ones that opened it
  EXPECT_EQ(text(), ageText);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "mail-password");

  logout(shell->pqLogoutBtn);
  EXPECT_EQ(text(), "");
  EXPECT_EQ(editor().GetCurrentPath(), "");
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
  EXPECT_EQ(editor().uiCopyButton->text(), "Copy");

  unlock();
  open(agePath);
  editor().uiText->textCursor().insertText("unsaved ");
  ASSERT_TRUE(editor().IsDirty());
  logout(shell->pqLogoutBtn);
  EXPECT_EQ(text(), "unsaved " + ageText);
  EXPECT_TRUE(editor().IsDirty());
}

TEST_F(CryptoSession, GnuPGSupportOffHidesTheGroupAndEmptiesTheSlot) {
  const fs::path rings = CopyKeyrings(dir, "plain");
  fs::permissions(rings / "secring.gpg", fs::perms(0644));
  prefs->SetBool("GPGEnabled", false);
  setPref("GnuPGPath", rings.string());
  start();
  EXPECT_FALSE(st().gpgAuthWrapper->isVisible());
  EXPECT_EQ(st().gpgProvider, nullptr);
  QTest::qWait(100);
  EXPECT_EQ(OpenMessageBox(), nullptr);  // no prompt for a keyring that is not used

  // Switching support on shows the group after the preference debounce.
  const int before = shell->CryptoAppliedCount();
  prefs->SetBool("GPGEnabled", true);
  ASSERT_TRUE(waitNextApply(before));
  EXPECT_TRUE(st().gpgAuthWrapper->isVisible());
}

TEST_F(CryptoSession, ABurstOfPreferenceWritesRebuildsOnceAfterAQuarterSecond) {
  start();
  const int before = shell->CryptoAppliedCount();
  // Written from another thread, as the store allows.
  std::thread writer([&] {
    prefs->SetString("AppTheme", "Dark");
    prefs->SetInt("pref_trigger", 1);
    prefs->SetString("AgeIdentityPath", QString::fromStdString(plainIdentity.string()));
  });
  writer.join();
  QElapsedTimer t;
  t.start();
  ASSERT_TRUE(waitNextApply(before));
  EXPECT_GE(t.elapsed(), 200);
  QTest::qWait(350);
  EXPECT_EQ(shell->CryptoAppliedCount(), before + 1);
  EXPECT_EQ(st().ageStatusBinding.Get(), "Status: Identity Unlocked (Ready)");

  // Writing the stored value again notifies nobody: no rebuild.
  prefs->SetInt("pref_trigger", 1);
  QTest::qWait(400);
  EXPECT_EQ(shell->CryptoAppliedCount(), before + 1);
}

TEST_F(CryptoSession, TooOpenIdentityIsOfferedOnceAndCorrectedOnYes) {
  const fs::path home = qEnvironmentVariable("HOME").toStdString();
  const fs::path id = home / "kf-identity.txt";
  fs::copy_file(plainIdentity, id, fs::copy_options::overwrite_existing);
  fs::permissions(id, fs::perms(0644));
  setPref("AgeIdentityPath", id.string());
  shell = std::make_unique<Shell>(*prefs);
  shell->Show();

  QMessageBox* box = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (box = OpenMessageBox()) != nullptr; }));
  EXPECT_EQ(box->windowTitle(), "Critical Security Risk");
  EXPECT_EQ(box->text(), "Insecure file permissions detected.\n\nPath: ~/kf-identity.txt\n\nCorrect to 0600 (Owner Only)?");
  EXPECT_TRUE(st().isShowingPermsModal);
  EXPECT_TRUE(fieldShown(st().pqPasswordEntry, st().pqAuthBox));

  // Another rebuild while the prompt is open shows no second dialog.
  const int before = shell->CryptoAppliedCount();
  shell->refreshCrypto();
  ASSERT_TRUE(waitNextApply(before));
  int boxes = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QMessageBox*>(w) && w->isVisible()) ++boxes;
  EXPECT_EQ(boxes, 1);

  const int beforeYes = shell->CryptoAppliedCount();
  box->button(QMessageBox::Yes)->click();
  EXPECT_EQ(modeOf(id), 0600);
  EXPECT_FALSE(st().isShowingPermsModal);
  ASSERT_TRUE(waitNextApply(beforeYes));
  EXPECT_TRUE(badgeShown(st().pqPasswordEntry, st().pqAuthBox));
  EXPECT_EQ(OpenMessageBox(), nullptr);
  fs::remove(id);
}

TEST_F(CryptoSession, IdentityIsOfferedBeforeKeyringsAndNoComesBackNextRun) {
  const fs::path rings = CopyKeyrings(dir, "plain");
  fs::permissions(plainIdentity, fs::perms(0640));
  fs::permissions(rings / "secring.gpg", fs::perms(0644));
  setPref("AgeIdentityPath", plainIdentity.string());
  setPref("GnuPGPath", rings.string());
  shell = std::make_unique<Shell>(*prefs);
  shell->Show();

  auto seen = AnswerDialog(QMessageBox::No);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->text.contains(QString::fromStdString(plainIdentity.string())));
  EXPECT_EQ(modeOf(plainIdentity), 0640);  // declined: left as it was

  // The next run asks about the identity again, not the keyring; yes moves on to the keyring.
  shell->refreshCrypto();
  seen = AnswerDialog(QMessageBox::Yes);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->text.contains(QString::fromStdString(plainIdentity.string())));
  EXPECT_EQ(modeOf(plainIdentity), 0600);

  seen = AnswerDialog(QMessageBox::Yes);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->text.contains(QString::fromStdString((rings / "secring.gpg").string())));
  EXPECT_EQ(modeOf(rings / "secring.gpg"), 0600);
  ASSERT_TRUE(WaitFor([&] { return st().gpgAuthBox->isVisible() && st().pqAuthBox->isVisible(); }));
}

TEST(SanitizePath, HomeBecomesTilde) {
  const std::string home = qEnvironmentVariable("HOME").toStdString();
  EXPECT_EQ(Shell::sanitizePath(home + "/keys/id.txt"), "~/keys/id.txt");
  EXPECT_EQ(Shell::sanitizePath("/etc/id.txt"), "/etc/id.txt");
  EXPECT_EQ(Shell::sanitizePath(home + "/a" + home + "/b"), "~/a~/b");
  const QByteArray saved = qgetenv("HOME");
  qunsetenv("HOME");
  EXPECT_EQ(Shell::sanitizePath(home + "/x"), home + "/x");
  qputenv("HOME", "");
  EXPECT_EQ(Shell::sanitizePath(home + "/x"), home + "/x");
  qputenv("HOME", saved);
}

}  // namespace
