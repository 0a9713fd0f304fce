// SPDX-License-Identifier: GPL-3.0-or-later
// The first-run guide in the editor's place: shown while no vault folder or no identity
// is set, its buttons do the steps, and it comes back when a step's file goes missing.
#include <QFileDialog>
#include <QStackedLayout>
#include <sys/stat.h>

#include "ConfigDialog.h"
#include "FirstRunGuide.h"
#include "ShellTestSupport.h"

using namespace keyfern;
using namespace keyfern::test;

namespace {

QWidget* visibleTopLevel(const char* className, const QString& title = {}) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->inherits(className) && (title.isEmpty() || w->windowTitle() == title)) return w;
  return nullptr;
}

// Waits for Qt's folder or file dialog, puts the path in and accepts it.
bool answerFileDialog(const fs::path& path) {
  QFileDialog* dlg = nullptr;
  if (!WaitFor([&] { return (dlg = qobject_cast<QFileDialog*>(visibleTopLevel("QFileDialog"))) != nullptr; }))
    return false;
  auto* name = dlg->findChild<QLineEdit*>("fileNameEdit");
  if (!name) return false;
  name->setText(QString::fromStdString(path.string()));
  QTest::keyClick(name, Qt::Key_Return);
  return true;
}

struct FirstRun : ShellWorld {
  ui::FirstRunGuide& guide() { return *shell->Guide(); }
  bool shown() { return shell->GuideShown() && guide().UIObject->isVisible(); }
};

TEST_F(FirstRun, GuideLeadsThroughVaultAndIdentityAndComesBackWhenOneGoesMissing) {
  start();
  EXPECT_TRUE(shown());
  EXPECT_FALSE(editor().UIObject->isVisible());
  EXPECT_FALSE(guide().uiUseGnuPG->isVisible()) << "no keyring pair in ~/.gnupg";

  // Step 1: the vault folder, through the tree's own folder dialog.
  guide().uiOpenVault->click();
  ASSERT_TRUE(answerFileDialog(vault));
  ASSERT_TRUE(WaitFor([&] { return tree().path == vault.string() && !tree().IsLoading(); }));
  settle();
  EXPECT_TRUE(shown()) << "an identity is still missing";
  EXPECT_TRUE(guide().uiVaultStep->text().contains("done"));

  // Step 2: the settings' identity generation, without a passphrase.
  guide().uiCreateIdentity->click();
  const fs::path made = keys / "made.txt";
  ASSERT_TRUE(answerFileDialog(made));
  QWidget* form = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (form = visibleTopLevel("QDialog", "Protect Identity File")) != nullptr; }));
  QAbstractButton* none = nullptr;
  for (auto* b : form->findChildren<QAbstractButton*>())
    if (b->text() == "No Passphrase") none = b;
  ASSERT_NE(none, nullptr);
  none->click();
  auto info = AnswerDialog(QMessageBox::Ok);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->title, "Success");
  EXPECT_TRUE(fs::exists(made));
  ASSERT_TRUE(WaitFor([&] { return !shown(); }));
  EXPECT_TRUE(editor().UIObject->isVisible());
  if (QWidget* settings = visibleTopLevel("keyfern::ui::ConfigDialog")) settings->close();

  // The identity file goes away: the guide is back at the next look.
  fs::remove(made);
  shell->updateGuide();
  EXPECT_TRUE(shown());
  EXPECT_TRUE(guide().uiVaultStep->text().contains("done"));
  EXPECT_FALSE(guide().uiIdentityStep->text().contains("done"));
}

TEST_F(FirstRun, UseGnuPGKeysPointsTheSettingsAtTheHomeKeyring) {
  const fs::path gnupg = fs::path(QDir::homePath().toStdString()) / ".gnupg";
  fs::create_directories(gnupg);
  fs::permissions(gnupg, fs::perms::owner_all);
  const fs::path rings = CopyKeyrings(dir, "plain");
  for (const char* name : {"secring.gpg", "pubring.gpg"}) {
    fs::copy_file(rings / name, gnupg / name, fs::copy_options::overwrite_existing);
    fs::permissions(gnupg / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{gnupg};
  setPref("LastDirectoryLoaded", vault.string());
  start();
  ASSERT_TRUE(shown());
  ASSERT_TRUE(guide().uiUseGnuPG->isVisible());
  guide().uiUseGnuPG->click();
  EXPECT_EQ(prefs->String("GnuPGPath").toStdString(), gnupg.string());
  EXPECT_FALSE(shown());
}

TEST_F(FirstRun, NewEmptyVaultMakesAPrivateFolderAndOpensIt) {
  setPref("AgeIdentityPath", plainIdentity.string());
  start();
  ASSERT_TRUE(shown());
  guide().uiNewVault->click();
  const fs::path fresh = dir / "fresh-vault";
  ASSERT_TRUE(answerFileDialog(fresh));
  ASSERT_TRUE(WaitFor([&] { return tree().path == fresh.string() && !tree().IsLoading(); }));
  settle();
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(shown());
}

}  // namespace
