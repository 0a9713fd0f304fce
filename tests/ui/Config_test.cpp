// SPDX-License-Identifier: GPL-3.0-or-later
// The settings window driven as a user would: real widgets on the offscreen platform, a
// temporary preference store, the real file dialogs, the real age and GnuPG providers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <chrono>
#include <thread>
#include <atomic>
#include <QThreadPool>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <map>

#include "AgeProvider.h"
#include "Bindable.h"
#include "CharWrapLabel.h"
#include "ConfigDialog.h"
#include "lib/ScopeGuard.h"
#include "GPGKeyringFixture.h"
#include "Preferences.h"
#include "TestSupport.h"
#include "Theme.h"

// Readable failure output for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace keyfern;
using namespace keyfern::ui;
using keyfern::test::TempDir;
namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Lets workers (the identity generation) end, then posted events and deferred deletions run.
void settle() {
  QThreadPool::globalInstance()->waitForDone(20000);
  for (int i = 0; i < 3; ++i) {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

QColor textColour(QWidget* w) {
  w->ensurePolished();
  return w->palette().color(QPalette::WindowText);
}

const QStringList kKeys = {"EncryptionMode", "GPGEnabled", "GnuPGPath", "AgeIdentityPath", "AppTheme", "pref_trigger"};
using Snapshot = std::map<QString, QString>;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApplyThemeNamed(*qApp, kThemeSystemDefault);
    prefs.AddChangeListener([this] { ++notifications; });
  }
  void TearDown() override {
    delete window.data();
    settle();
    ApplyThemeNamed(*qApp, kThemeSystemDefault);
  }

  ConfigDialog* open(VaultAudit audit = {}, const QString& vaultPath = QString(), std::function<Error()> batch = {}) {
    ConfigDialog::Options options;
    options.prefs = &prefs;
    options.currentAgeProvider = [this] { return ageProvider; };
    options.seams = seams;
    window = Config(nullptr, ageProvider, audit, vaultPath, std::move(batch), status, unlocked, options);
    settle();
    notifications = 0;
    return window;
  }

  Snapshot snapshot() const {
    Snapshot s;
    for (const QString& k : kKeys) s[k] = prefs.Contains(k) ? prefs.String(k) : QStringLiteral("<unset>");
    return s;
  }
  int trigger() const { return prefs.Int("pref_trigger", 0); }

  QPushButton* button(const QString& text, QWidget* in = nullptr) {
    for (auto* b : (in ? in : window.data())->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
  void click(const QString& text) {
    QPushButton* b = button(text);
    ASSERT_NE(b, nullptr) << text.toStdString();
    b->click();
    settle();
  }
  template <typename T>
  T* shown() {
    settle();
    if (!window) return nullptr;
    for (T* w : window->findChildren<T*>())
      if (w->isVisible()) return w;
    return nullptr;
  }
  // The one message box on screen: its title and text, answered with the button.
  std::pair<QString, QString> answer(QMessageBox::StandardButton with = QMessageBox::Ok) {
    QMessageBox* box = shown<QMessageBox>();
    if (!box) return {"<none>", "<none>"};
    std::pair<QString, QString> seen{box->windowTitle(), box->text()};
    box->button(with)->click();
    settle();
    return seen;
  }
  template <typename T>
  T* find(const char* name) {
    return window->findChild<T*>(QString::fromLatin1(name));
  }
  QStringList texts(const char* boxName) {
    QStringList out;
    for (auto* w : find<QWidget>(boxName)->findChildren<QWidget*>()) {
      if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
      if (auto* c = qobject_cast<CharWrapLabel*>(w)) out << c->text();
      if (auto* b = qobject_cast<QPushButton*>(w)) out << "[" + b->text() + "]";
    }
    return out;
  }
  // Chooses a path in the real file dialog that the window has open.
  void chooseInFileDialog(const QString& path) {
    QFileDialog* d = shown<QFileDialog>();
    ASSERT_NE(d, nullptr);
    // As a user would: type the full path into the name field and accept.
    auto* name = d->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(path);
    static_cast<QDialog*>(d)->accept();  // QFileDialog's own accept, which validates the path
    settle();
  }

  TempDir dir;
  Preferences prefs{q(dir / "prefs.ini")};
  Bindable<QString> status{QStringLiteral("Status: Not Configured")};
  Bindable<bool> unlocked{false};
  ProviderPtr ageProvider;
  ConfigDialog::Seams seams;
  int notifications = 0;
  QPointer<ConfigDialog> window;
};

TEST_F(ConfigTest, WindowTitleSizeTabsAndDefaultModeLine) {
  const std::pair<const char*, const char*> modes[] = {
      {nullptr, "Current Default for New Files: Post-Quantum (Age)"},
      {"gpg", "Current Default for New Files: Legacy (GnuPG)"},
      {"GPG", "Current Default for New Files: Post-Quantum (Age)"},
      {"age", "Current Default for New Files: Post-Quantum (Age)"},
  };
  for (const auto& [stored, line] : modes) {
    if (stored) prefs.SetString("EncryptionMode", stored);
    open();
    EXPECT_EQ(window->windowTitle(), "Vault Security & Configuration");
    EXPECT_EQ(window->size(), QSize(750, 600));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(find<QLabel>("defaultModeLabel")->text(), line);
    auto* tabs = window->findChild<QTabWidget*>();
    ASSERT_EQ(tabs->count(), 5);
    EXPECT_EQ(tabs->tabText(0), "Security Audit");
    EXPECT_EQ(tabs->tabText(1), "Appearance");
    EXPECT_EQ(tabs->tabText(2), "Age (PQ Identity)");
    EXPECT_EQ(tabs->tabText(3), "GnuPG (Legacy Keys)");
    EXPECT_EQ(tabs->tabText(4), "Lock");
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(tabs->tabIcon(i).isNull()) << i;
    delete window.data();
  }
  EXPECT_EQ(notifications, 0);
}

TEST_F(ConfigTest, ScoreColoursFollowTheThresholds) {
  ApplyThemeNamed(*qApp, kThemePremiumDark);
  const std::pair<int, const char*> cases[] = {{0, "error"},    {49, "error"},    {50, "warning"},
                                               {99, "warning"}, {100, "success"}, {130, "success"}};
  for (const auto& [score, role] : cases) {
    VaultAudit audit;
    audit.SecurityScore = score;
    open(audit, "/vault");
    auto* label = find<QLabel>("scoreLabel");
    EXPECT_EQ(label->text(), QString::number(score) + "%");
    EXPECT_EQ(textColour(label), ThemeColor(role)) << score;
    delete window.data();
  }
}

TEST_F(ConfigTest, NoVaultAuditShowsZerosAndDisablesTheBatchUpgrade) {
  VaultAudit none;
  none.Recommendation = "No vault directory loaded.";
  open(none, QString());
  EXPECT_EQ(find<QLabel>("scoreLabel")->text(), "0%");
  EXPECT_EQ(GetImportance(find<QLabel>("scoreLabel")), Importance::Danger);
  EXPECT_EQ(find<QLabel>("pqCountLabel")->text(), "0 Files");
  EXPECT_EQ(find<QLabel>("gpgCountLabel")->text(), "0 Files");
  EXPECT_EQ(GetImportance(find<QLabel>("pqCountLabel")), Importance::Success);
  EXPECT_EQ(GetImportance(find<QLabel>("gpgCountLabel")), Importance::Medium);
  EXPECT_EQ(find<QLabel>("recommendationLabel")->text(), "No vault directory loaded.");
  EXPECT_EQ(find<CharWrapLabel>("storagePathLabel")->text(), "");
  EXPECT_FALSE(button("Batch Upgrade Vault")->isEnabled());
  EXPECT_EQ(GetImportance(button("Batch Upgrade Vault")), Importance::Warning);
}

TEST_F(ConfigTest, AuditListsTheFilesThatAreNotPostQuantum) {
  VaultAudit audit;
  audit.TotalFiles = 4, audit.PQFiles = 1, audit.ClassicalFiles = 2, audit.GPGFiles = 1, audit.SecurityScore = 25;
  audit.NotPostQuantum = {{"Email/old.pq", "Classical (X25519)"}, {"pin.pq", "Passphrase (Scrypt)"},
                          {"bank.gpg", "Legacy GPG"}};
  open(audit, "/v");
  EXPECT_EQ(find<QLabel>("classicalCountLabel")->text(), "2 Files");
  EXPECT_EQ(GetImportance(find<QLabel>("classicalCountLabel")), Importance::Warning);
  auto* list = find<QListWidget>("notPostQuantumList");
  ASSERT_TRUE(list);
  std::vector<std::string> rows;
  for (int i = 0; i < list->count(); ++i) rows.push_back(list->item(i)->text().toStdString());
  EXPECT_EQ(rows, (std::vector<std::string>{"Email/old.pq  (Classical (X25519))", "pin.pq  (Passphrase (Scrypt))",
                                            "bank.gpg  (Legacy GPG)"}));

  // A clean vault has no list; its classical count is plain.
  window->close();
  settle();
  VaultAudit clean;
  clean.TotalFiles = clean.PQFiles = 3, clean.SecurityScore = 100;
  open(clean, "/v");
  EXPECT_EQ(GetImportance(find<QLabel>("classicalCountLabel")), Importance::Medium);
  EXPECT_EQ(window->findChild<QListWidget*>("notPostQuantumList"), nullptr);
}

TEST_F(ConfigTest, BatchUpgradeConfirmsAndReportsTheOutcome) {
  VaultAudit audit;
  audit.TotalFiles = 5, audit.PQFiles = 3, audit.GPGFiles = 2, audit.SecurityScore = 60;
  int calls = 0;
  Error result = Error::New("environment not ready for batch migration");
  open(audit, "/home/me/vault", [&] {
    ++calls;
    return result;
  });
  EXPECT_EQ(find<QLabel>("gpgCountLabel")->text(), "2 Files");
  EXPECT_EQ(GetImportance(find<QLabel>("gpgCountLabel")), Importance::Danger);
  EXPECT_EQ(find<CharWrapLabel>("storagePathLabel")->text(), "/home/me/vault");

  click("Batch Upgrade Vault");
  EXPECT_EQ(answer(QMessageBox::No),
            std::make_pair(QString("Batch Upgrade"), QString("Convert ALL .gpg files to .pq? This requires the GPG password.")));
  EXPECT_EQ(calls, 0);

  click("Batch Upgrade Vault");
  answer(QMessageBox::Yes);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(answer(), std::make_pair(QString("Error"), QString("environment not ready for batch migration")));
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isVisible());

  // Started: the window closes without a message of its own; the outcome is reported by
  // whoever runs the upgrade, once it has ended.
  result = Error();
  click("Batch Upgrade Vault");
  answer(QMessageBox::Yes);
  EXPECT_EQ(calls, 2);
  settle();
  EXPECT_TRUE(window.isNull());
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(qobject_cast<QMessageBox*>(w) && w->isVisible());
  EXPECT_EQ(notifications, 0);
}

TEST_F(ConfigTest, ThemeChoiceWritesAppThemeAndRestylesTheOpenWindow) {
  prefs.SetString("AppTheme", "Light Mode");
  VaultAudit audit;
  audit.SecurityScore = 10;
  open(audit);
  QStringList order;
  QRadioButton* checked = nullptr;
  for (auto* r : window->findChildren<QRadioButton*>()) {
    order << r->text();
    if (r->isChecked()) checked = r;
  }
  EXPECT_EQ(order, QStringList({"Premium Dark", "Premium Light", "Dark Mode", "Light Mode", "System Default"}));
  ASSERT_NE(checked, nullptr);
  EXPECT_EQ(checked->text(), "Light Mode");
  EXPECT_EQ(notifications, 0);  // showing the stored choice writes nothing

  const Snapshot before = snapshot();
  for (auto* r : window->findChildren<QRadioButton*>())
    if (r->text() == "Premium Dark") r->click();
  settle();
  Snapshot expected = before;
  expected["AppTheme"] = "Premium Dark";
  EXPECT_EQ(snapshot(), expected);  // pref_trigger untouched
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(0x12, 0x12, 0x12));
  EXPECT_EQ(textColour(find<QLabel>("scoreLabel")), QColor(0xFF, 0x3B, 0x30));
}

TEST_F(ConfigTest, UnknownStoredThemeSelectsNoOption) {
  prefs.SetString("AppTheme", "dark mode");
  open();
  for (auto* r : window->findChildren<QRadioButton*>()) EXPECT_FALSE(r->isChecked()) << r->text().toStdString();
}

TEST_F(ConfigTest, SelectingAnIdentityFileStoresItAndTriggers) {
  const fs::path key = dir / "keys" / "me.txt";
  test::WriteFile(key, "not read here");
  open();
  EXPECT_EQ(find<CharWrapLabel>("identityLabel")->text(), "No identity file selected");

  click("Select Identity File");
  shown<QFileDialog>()->reject();
  settle();
  EXPECT_EQ(notifications, 0);

  const Snapshot before = snapshot();
  click("Select Identity File");
  chooseInFileDialog(q(key));
  Snapshot expected = before;
  expected["AgeIdentityPath"] = q(key);
  expected["pref_trigger"] = "1";
  EXPECT_EQ(snapshot(), expected);
  EXPECT_EQ(find<CharWrapLabel>("identityLabel")->text(), q(key));
}

struct GenerateCase {
  const char* name;
  const char* typed;
  const char* pressed;
  std::string passphrase;
  QString message;
};

TEST_F(ConfigTest, GeneratingAnIdentityWithAndWithoutPassphrase) {
  const QString note = "Identity generated.\n\nNOTE: Use the 'PQ Pwd' field in the main window to unlock this file.";
  const GenerateCase cases[] = {
      {"protected.txt", "correct horse", "Create", "correct horse", note},
      {"empty.txt", "", "Create", "", "Identity generated."},
      {"none.txt", "typed but dismissed", "No Passphrase", "", "Identity generated."},
  };
  open();
  int expectedTrigger = 0;
  for (const GenerateCase& c : cases) {
    const fs::path path = dir / c.name;
    click("Generate New PQ Identity");
    QFileDialog* save = shown<QFileDialog>();
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_TRUE(save->selectedFiles().value(0).endsWith("keyfern_pq_key.txt"));
    chooseInFileDialog(q(path));

    auto* form = find<QDialog>("protectIdentityForm");
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowTitle(), "Protect Identity File");
    auto* field = form->findChild<QLineEdit*>();
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->placeholderText(), "Optional Passphrase");
    field->setText(c.typed);
    button(c.pressed, form)->click();
    settle();

    EXPECT_EQ(answer(), std::make_pair(QString("Success"), c.message)) << c.name;
    EXPECT_EQ(prefs.String("AgeIdentityPath"), q(path));
    EXPECT_EQ(trigger(), ++expectedTrigger);
    EXPECT_EQ(find<CharWrapLabel>("identityLabel")->text(), q(path));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The file opens with the age provider, with that passphrase only.
    auto provider = NewAgeProvider(path.string(), c.passphrase);
    ASSERT_TRUE(provider.ok()) << c.name << ": " << provider.err.Message();
    bool own = false;
    for (const auto& r : provider.value->GetAvailableRecipients()) own = own || r.HasPrivateKey;
    EXPECT_TRUE(own) << c.name;
    // A passphrase means an age file with a scrypt stanza; none means a plain identity file.
    const std::string content = test::ReadText(path);
    EXPECT_EQ(content.rfind("age-encryption.org/v1\n-> scrypt ", 0) == 0, !c.passphrase.empty()) << c.name;
  }
}

TEST_F(ConfigTest, GenerationRunsBesideTheWindowAndRefusesASecondStart) {
  // Shared with the worker, which may outlive this body when an assertion ends it early.
  auto releaseFlag = std::make_shared<std::atomic<bool>>(false);
  auto callCount = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool>& release = *releaseFlag;
  std::atomic<int>& calls = *callCount;
  auto releaseOnExit = ScopeExit([releaseFlag] { *releaseFlag = true; });
  seams.generateIdentity = [releaseFlag, callCount](const std::string& path, const std::string& passphrase) {
    ++*callCount;
    while (!*releaseFlag) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return GeneratePQIdentity(path, passphrase);
  };
  open();
  const fs::path path = dir / "slow.txt";
  click("Generate New PQ Identity");
  chooseInFileDialog(q(path));
  button("No Passphrase", find<QDialog>("protectIdentityForm"))->click();
  // The generation waits on its worker; the window goes on handling events meanwhile.
  QTest::qWait(100);
  ASSERT_EQ(calls.load(), 1);
  QPushButton* busy = button("Generating...");
  ASSERT_NE(busy, nullptr);
  EXPECT_FALSE(busy->isEnabled());
  busy->click();
  EXPECT_TRUE(window->Generating());
  EXPECT_EQ(find<CharWrapLabel>("identityLabel")->text(), "No identity file selected");

  release = true;
  settle();
  EXPECT_EQ(answer(), std::make_pair(QString("Success"), QString("Identity generated.")));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(prefs.String("AgeIdentityPath"), q(path));
  EXPECT_TRUE(button("Generate New PQ Identity")->isEnabled());
}

TEST_F(ConfigTest, FailedGenerationShowsTheErrorAndStoresNothing) {
  open();
  const Snapshot before = snapshot();
  click("Generate New PQ Identity");
  chooseInFileDialog(q(dir / "missing-folder" / "key.txt"));
  button("No Passphrase", find<QDialog>("protectIdentityForm"))->click();
  settle();
  const auto [title, text] = answer();
  EXPECT_EQ(title, "Error");
  EXPECT_FALSE(text.isEmpty());
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(find<CharWrapLabel>("identityLabel")->text(), "No identity file selected");
}

TEST_F(ConfigTest, CancellingTheSaveDialogGeneratesNothing) {
  open();
  click("Generate New PQ Identity");
  shown<QFileDialog>()->reject();
  settle();
  EXPECT_EQ(find<QDialog>("protectIdentityForm"), nullptr);
  EXPECT_EQ(notifications, 0);
}

TEST_F(ConfigTest, UseAgeNeedsAnIdentity) {
  prefs.SetString("EncryptionMode", "gpg");
  open();
  const Snapshot before = snapshot();
  click("Use Age (Post-Quantum) for new files");
  EXPECT_EQ(answer(), std::make_pair(QString("Error"), QString("please select or generate an identity file first")));
  EXPECT_EQ(snapshot(), before);

  prefs.SetString("AgeIdentityPath", "/keys/me.txt");
  click("Use Age (Post-Quantum) for new files");
  EXPECT_EQ(answer(), std::make_pair(QString("Mode Switched"), QString("Keyfern will now use Age by default.")));
  Snapshot expected = before;
  expected["AgeIdentityPath"] = "/keys/me.txt";
  expected["EncryptionMode"] = "age";
  expected["pref_trigger"] = "1";
  EXPECT_EQ(snapshot(), expected);
  EXPECT_EQ(find<QLabel>("defaultModeLabel")->text(), "Current Default for New Files: Post-Quantum (Age)");
}

TEST_F(ConfigTest, GnuPGSupportToggleWritesAndTriggers) {
  prefs.SetString("EncryptionMode", "gpg");
  open();
  QCheckBox* check = nullptr;
  for (auto* c : window->findChildren<QCheckBox*>())
    if (c->text() == "Enable Legacy GnuPG Support") check = c;
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(check->isChecked());  // fallback true
  EXPECT_EQ(notifications, 0);

  check->click();
  EXPECT_EQ(prefs.String("GPGEnabled"), "false");
  EXPECT_EQ(prefs.String("EncryptionMode"), "age");
  EXPECT_EQ(trigger(), 1);
  EXPECT_EQ(find<QLabel>("defaultModeLabel")->text(), "Current Default for New Files: Post-Quantum (Age)");

  click("Use GnuPG for new files");
  EXPECT_EQ(answer(), std::make_pair(QString("Error"), QString("GnuPG support is currently disabled")));
  EXPECT_EQ(prefs.String("EncryptionMode"), "age");
  EXPECT_EQ(trigger(), 1);

  check->click();
  EXPECT_EQ(prefs.String("GPGEnabled"), "true");
  EXPECT_EQ(prefs.String("EncryptionMode"), "age");  // not restored
  EXPECT_EQ(trigger(), 2);

  click("Use GnuPG for new files");
  EXPECT_EQ(answer(), std::make_pair(QString("Mode Switched"), QString("Keyfern will now use GPG by default.")));
  EXPECT_EQ(prefs.String("EncryptionMode"), "gpg");
  EXPECT_EQ(trigger(), 3);
  EXPECT_EQ(find<QLabel>("defaultModeLabel")->text(), "Current Default for New Files: Legacy (GnuPG)");
}

TEST_F(ConfigTest, StoredGnuPGFolderIsCheckedAtOpening) {
  prefs.SetBool("GPGEnabled", false);
  const fs::path keys = test::CopyKeyrings(dir, "protected");
  prefs.SetString("GnuPGPath", q(keys));
  open();
  bool checked = true;
  for (auto* c : window->findChildren<QCheckBox*>())
    if (c->text() == "Enable Legacy GnuPG Support") checked = c->isChecked();
  EXPECT_FALSE(checked);
  EXPECT_EQ(find<QLabel>("gpgFoundLabel")->text(), "yes");
  EXPECT_EQ(find<CharWrapLabel>("gpgDirectoryLabel")->text(), q(keys));
  EXPECT_EQ(window->gpgPath(), q(keys));
  EXPECT_EQ(trigger(), 0);

  fs::remove(keys / "secring.gpg");
  open();
  EXPECT_EQ(find<QLabel>("gpgFoundLabel")->text(), "no");
  EXPECT_EQ(prefs.String("GnuPGPath"), q(keys));
  EXPECT_EQ(texts("keyBox"), QStringList());
}

TEST_F(ConfigTest, ChoosingGnuPGFolders) {
  const auto fixture = test::FixtureKeys();
  const fs::path good = test::CopyKeyrings(dir, "protected");
  const fs::path noSecret = dir / "no-secring";
  const fs::path dirRing = dir / "dir-pubring";
  fs::create_directories(noSecret);
  fs::copy_file(good / "pubring.gpg", noSecret / "pubring.gpg");
  fs::create_directories(dirRing / "pubring.gpg");
  fs::copy_file(good / "secring.gpg", dirRing / "secring.gpg");

  open();
  EXPECT_EQ(find<CharWrapLabel>("gpgDirectoryLabel")->text(), "No path selected");
  EXPECT_EQ(find<QLabel>("gpgFoundLabel")->text(), "no");

  click("Select GnuPG Directory");
  chooseInFileDialog(q(good));
  EXPECT_EQ(find<QLabel>("gpgFoundLabel")->text(), "yes");
  EXPECT_EQ(prefs.String("GnuPGPath"), q(good));
  EXPECT_EQ(trigger(), 0);
  // Alice's own key is listed; Carol, a contact, is not.
  const QStringList listed = {"Your Private Key Fingerprints:", QString::fromStdString(fixture.at("alice").fpr), "[Copy]"};
  EXPECT_EQ(texts("keyBox"), listed);
  button("Copy", find<QWidget>("keyBox"))->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(fixture.at("alice").fpr));

  for (const fs::path& bad : {noSecret, dirRing}) {
    click("Select GnuPG Directory");
    chooseInFileDialog(q(bad));
    EXPECT_EQ(find<CharWrapLabel>("gpgDirectoryLabel")->text(), q(bad));
    EXPECT_EQ(find<QLabel>("gpgFoundLabel")->text(), "no");
    EXPECT_EQ(prefs.String("GnuPGPath"), q(good));
    EXPECT_EQ(window->gpgPath(), q(good));
    EXPECT_EQ(texts("keyBox"), listed);
  }
  EXPECT_EQ(trigger(), 0);

  click("Select GnuPG Directory");
  shown<QFileDialog>()->reject();
  settle();
  EXPECT_EQ(find<CharWrapLabel>("gpgDirectoryLabel")->text(), q(dirRing));
}

TEST_F(ConfigTest, UnreadableKeyringsLeaveTheKeyBoxEmpty) {
  const fs::path junk = dir / "junk";
  test::WriteFile(junk / "pubring.gpg", "not a keyring");
  test::WriteFile(junk / "secring.gpg", "not a keyring");
  open();
  click("Select GnuPG Directory");
  chooseInFileDialog(q(junk));
  EXPECT_EQ(find<QLabel>("gpgFoundLabel")->text(), "yes");
  EXPECT_EQ(texts("keyBox"), QStringList());
  EXPECT_EQ(shown<QMessageBox>(), nullptr);
}

TEST(KeyFilesExist, NeedsBothFilesAndNoDirectories) {
  TempDir dir;
  auto make = [&](const char* name, std::initializer_list<const char*> files, std::initializer_list<const char*> dirs) {
    const fs::path p = dir / name;
    fs::create_directories(p);
    for (const char* f : files) test::WriteFile(p / f, "x");
    for (const char* d : dirs) fs::create_directories(p / d);
    return q(p);
  };
  EXPECT_FALSE(ConfigDialog::keyFilesExist(""));
  EXPECT_TRUE(ConfigDialog::keyFilesExist(make("both", {"pubring.gpg", "secring.gpg"}, {})));
  EXPECT_FALSE(ConfigDialog::keyFilesExist(make("pub", {"pubring.gpg"}, {})));
  EXPECT_FALSE(ConfigDialog::keyFilesExist(make("sec", {"secring.gpg"}, {})));
  EXPECT_FALSE(ConfigDialog::keyFilesExist(make("pubdir", {"secring.gpg"}, {"pubring.gpg"})));
  EXPECT_FALSE(ConfigDialog::keyFilesExist(make("secdir", {"pubring.gpg"}, {"secring.gpg"})));
  EXPECT_FALSE(ConfigDialog::keyFilesExist(q(dir / "absent")));
  const QString dangling = make("dangling", {"pubring.gpg"}, {});
  fs::create_symlink(dir / "nowhere", fs::path(dangling.toStdString()) / "secring.gpg");
  EXPECT_FALSE(ConfigDialog::keyFilesExist(dangling));
}

TEST_F(ConfigTest, AddressBoxAndStatusFollowTheUnlockedFlag) {
  const fs::path key = dir / "id.txt";
  ASSERT_FALSE(GeneratePQIdentity(key.string(), ""));
  auto provider = NewAgeProvider(key.string(), "");
  ASSERT_TRUE(provider.ok());
  std::string address;
  for (const auto& r : provider.value->GetAvailableRecipients())
    if (r.HasPrivateKey) address = r.Fingerprint;
  ASSERT_FALSE(address.empty());

  ApplyThemeNamed(*qApp, kThemePremiumDark);
  open();
  auto* statusLabel = find<QLabel>("ageStatusLabel");
  EXPECT_EQ(statusLabel->text(), "Status: Not Configured");
  EXPECT_EQ(textColour(statusLabel), QColor(0xFF, 0x3B, 0x30));
  EXPECT_EQ(texts("addressBox"), QStringList());

  // Unlocking in the main window: the shell swaps the provider in, then sets the flags.
  ageProvider = provider.value;
  status.Set("Status: PQ Identity Unlocked");
  unlocked.Set(true);
  settle();
  EXPECT_EQ(statusLabel->text(), "Status: PQ Identity Unlocked");
  EXPECT_EQ(textColour(statusLabel), QColor(0x34, 0xC7, 0x59));
  EXPECT_EQ(texts("addressBox"), QStringList({"Your Public Addresses (Share these with others):", "PQ (Modern):",
                                              QString::fromStdString(address), "[Copy Address]"}));
  QGuiApplication::clipboard()->clear();
  button("Copy Address", find<QWidget>("addressBox"))->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(address));
  EXPECT_EQ(shown<QMessageBox>(), nullptr);

  unlocked.Set(false);
  settle();
  EXPECT_EQ(texts("addressBox"), QStringList());
  EXPECT_EQ(textColour(statusLabel), QColor(0xFF, 0x3B, 0x30));

  // Closed windows stop listening.
  window->close();
  settle();
  EXPECT_TRUE(window.isNull());
  unlocked.Set(true);
  status.Set("Status: later");
}

}  // namespace
