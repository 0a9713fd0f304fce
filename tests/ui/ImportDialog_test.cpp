// SPDX-License-Identifier: GPL-3.0-or-later
// The import window driven as a user would: real widgets on the offscreen platform, a
// real age identity, a KeePass database and exports from the import fixtures; every
// imported secret is read back with keyfern-age.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "AgeProvider.h"
#include "ImportDialog.h"
#include "ProgressPanel.h"
#include "TestSupport.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace keyfern;
using namespace keyfern::ui;
using keyfern::test::TempDir;
namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

struct ImportWindow : ::testing::Test {
  TempDir dir;
  fs::path vault = dir / "vault";
  std::string key = (dir / "key.txt").string();
  ProviderPtr age;
  int imported = 0;
  QPointer<ImportDialog> dlg;

  void SetUp() override {
    fs::create_directories(vault);
    ASSERT_FALSE(GeneratePQIdentity(key, ""));
    auto p = NewAgeProvider(key, "");
    ASSERT_TRUE(p.ok());
    age = p.value;
    ImportDialog::Options o;
    o.vaultRoot = [this] { return vault.string(); };
    o.ageProvider = [this] { return age; };
    o.onImported = [this] { ++imported; };
    dlg = ShowImportDialog(nullptr, std::move(o));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg));
  }
  void TearDown() override {
    if (dlg) dlg->close();
    QApplication::processEvents();
  }
  void waitPage(int page) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg && dlg->CurrentPage() == page && !dlg->Busy(); }, 30000))
        << "page " << (dlg ? dlg->CurrentPage() : -1) << ": " << (dlg ? dlg->uiError->text().toStdString() : "");
  }
  std::string decrypt(const fs::path& file) {
    std::string out;
    EXPECT_EQ(keyfern::test::Run((keyfern::test::BinaryDir() / "keyfern-age").string() + " -d -i '" + key + "' '" +
                                     file.string() + "'",
                                 &out),
              0)
        << file;
    return out;
  }
};

TEST_F(ImportWindow, KeePassDatabaseFromPreviewToReport) {
  keyfern::test::WriteFile(vault / "Email/GitHub.pq", std::string("an existing secret"));
  dlg->uiSource->setText(q(keyfern::test::FixturesDir() / "import" / "kdbx41-argon2d-aes.kdbx"));
  EXPECT_TRUE(dlg->uiPassword->isVisible());
  EXPECT_TRUE(dlg->uiKeyFile->isVisible());
  // A wrong password says so and stays on the first page; the field is emptied.
  dlg->uiPassword->setText(QStringLiteral("wrong"));
  QTest::mouseClick(dlg->uiPreviewButton, Qt::LeftButton);
  EXPECT_TRUE(dlg->uiPassword->text().isEmpty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->Busy(); }, 30000));
  EXPECT_EQ(dlg->uiError->text(), QStringLiteral("Error: wrong password or key file"));
  EXPECT_EQ(dlg->CurrentPage(), ImportDialog::SourcePage);

  dlg->uiPassword->setText(QStringLiteral("secret"));
  dlg->uiInto->setText(QStringLiteral(""));
  QTest::keyClick(dlg->uiPassword, Qt::Key_Return);
  waitPage(ImportDialog::PreviewPage);
  EXPECT_EQ(dlg->uiSummary->text(),
            QStringLiteral("6 secrets from kdbx41-argon2d-aes.kdbx (KeePass database (KDBX 4.1)) into the vault's top folder."));
  const QString details = dlg->uiDetails->toPlainText();
  EXPECT_TRUE(details.contains(QStringLiteral("  Email/GitHub (2).pq (imported under this new name)"))) << details.toStdString();
  EXPECT_TRUE(details.contains(QStringLiteral("  Recycle Bin/Old: in the recycle bin"))) << details.toStdString();
  EXPECT_TRUE(details.contains(QStringLiteral("  Email/GitHub: 1 attachment not imported (readme.txt)")));
  // Nothing is written before "Import".
  EXPECT_FALSE(fs::exists(vault / "Bank.pq"));
  ASSERT_EQ(dlg->uiRecipients->count(), 1);
  EXPECT_EQ(dlg->uiRecipients->item(0)->checkState(), Qt::Checked);
  EXPECT_EQ(dlg->uiImportButton->text(), QStringLiteral("Import 6 Secrets"));
  QTest::mouseClick(dlg->uiImportButton, Qt::LeftButton);
  waitPage(ImportDialog::ReportPage);
  EXPECT_EQ(dlg->uiReport->text(), QStringLiteral("Imported 6 secrets; 1 renamed to avoid a clash; 1 skipped."));
  EXPECT_EQ(imported, 1);
  EXPECT_FALSE(dlg->uiDeleteSource->isVisible()) << "a database is not a plaintext export";
  EXPECT_EQ(decrypt(vault / "Email/Shop (2).pq"), "shop-two");
  EXPECT_EQ(decrypt(vault / "Email/GitHub (2).pq").rfind("gh-pa$$ wörd\nuser: alice\n", 0), 0u);
  EXPECT_EQ(keyfern::test::ReadText(vault / "Email/GitHub.pq"), "an existing secret");
}

TEST_F(ImportWindow, PlaintextExportIsOfferedForSecureDeletion) {
  fs::copy_file(keyfern::test::FixturesDir() / "import" / "bitwarden.json", dir / "export.json");
  dlg->uiSource->setText(q(dir / "export.json"));
  dlg->uiInto->setText(QStringLiteral("from bitwarden"));
  QTest::mouseClick(dlg->uiPreviewButton, Qt::LeftButton);
  waitPage(ImportDialog::PreviewPage);
  QTest::mouseClick(dlg->uiImportButton, Qt::LeftButton);
  waitPage(ImportDialog::ReportPage);
  EXPECT_EQ(decrypt(vault / "from bitwarden/Social/Mastodon.pq"),
            "t00t,\"pw\"\nuser: carol\nurl: https://mastodon.example\nurl: https://social.example/login\npin: 4321\n"
            "otpauth://totp/Mastodon:carol?secret=JBSWY3DPEHPK3PXP&issuer=Mastodon&algorithm=SHA1&digits=6&period=30\n"
            "toot\ntoot");
  ASSERT_TRUE(dlg->uiDeleteSource->isVisible());
  QTest::mouseClick(dlg->uiDeleteSource, Qt::LeftButton);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
    return box != nullptr;
  }, 5000));
  QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !fs::exists(dir / "export.json"); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->uiFailures->toPlainText().contains(QStringLiteral("Deleted")); }, 5000));
}

TEST_F(ImportWindow, MisnamedFormatAndMissingSourceAreReported) {
  dlg->uiFormat->setCurrentIndex(dlg->uiFormat->findData(QStringLiteral("chrome-csv")));
  dlg->uiSource->setText(q(keyfern::test::FixturesDir() / "import" / "firefox.csv"));
  QTest::mouseClick(dlg->uiPreviewButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->Busy(); }, 10000));
  EXPECT_EQ(dlg->uiError->text(), QStringLiteral("Error: the file is Firefox CSV, not Chrome CSV"));
  dlg->uiSource->clear();
  QTest::mouseClick(dlg->uiPreviewButton, Qt::LeftButton);
  EXPECT_EQ(dlg->uiError->text(), QStringLiteral("Error: choose the file or folder to import"));
  EXPECT_TRUE(fs::is_empty(vault));
}

}  // namespace
