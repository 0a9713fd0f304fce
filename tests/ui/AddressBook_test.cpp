// SPDX-License-Identifier: GPL-3.0-or-later
// The address book window driven as a user would: real widgets on the offscreen platform, a
// temporary vault and preference store, the real age and GnuPG providers, real dialogs.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>
#include <QThreadPool>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "AddressBook.h"
#include "AgeProvider.h"
#include "GPGKeyringFixture.h"
#include "GPGProvider.h"
#include "Preferences.h"
#include "ProgressPanel.h"
#include "SlowProvider.h"
#include "TestSupport.h"
#include "Theme.h"
#include "age/KeyIdentity.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace keyfern;
using namespace keyfern::ui;
using keyfern::test::ReadBytes;
using keyfern::test::TempDir;
using keyfern::test::WriteFile;
namespace fs = std::filesystem;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(2);
  }
  return true;
}

// Lets posted results and deferred deletions run.
void settle() {
  for (int i = 0; i < 3; ++i) {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Lets the workers finish first.
void idle() {
  QThreadPool::globalInstance()->waitForDone();
  settle();
}

QMessageBox* OpenMessageBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box && box->isVisible()) return box;
  }
  return nullptr;
}

struct Seen {
  QString title, text;
  bool operator==(const Seen&) const = default;
};
void PrintTo(const Seen& s, std::ostream* os) { *os << s.title.toStdString() << ": " << s.text.toStdString(); }

// A gate a test closes to hold a worker and opens to let it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  void close() {
    std::lock_guard l(mu);
    open = false;
  }
  void release() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  void pass() {
    std::unique_lock l(mu);
    cv.wait(l, [this] { return open; });
  }
};

struct Person {
  std::string recipient;
  std::shared_ptr<AgeProvider> provider;
};

Person MakePerson(const fs::path& identityFile) {
  auto id = age::KeyIdentity::Generate(age::KeyType::Hybrid);
  EXPECT_TRUE(id.ok());
  WriteFile(identityFile, (*id)->String() + "\n");
  auto p = NewAgeProvider(identityFile.string(), "");
  EXPECT_TRUE(p.ok()) << p.err.Message();
  return {(*id)->Recipient()->String(), p.value};
}

std::string Opened(Provider& p, const fs::path& file, const std::string& password = "") {
  auto plain = p.ReadEncryptedTextFromFile(file.string(), password);
  return plain ? *plain : "<" + plain.err.Message() + ">";
}

class AddressBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApplyThemeNamed(*qApp, kThemeSystemDefault);
    fs::create_directories(vault / "recipients");
    me = MakePerson(dir / "me.txt");
    bob = MakePerson(dir / "bob.txt");
    me.provider->SetVaultRoot(vault.string());
    WriteFile(vault / "recipients" / "bob.txt", bob.recipient + "\n");
    prefs.SetString("LastDirectoryLoaded", q(vault.string()));
    options.prefs = &prefs;
    options.scanStarted = [this](const std::string& fingerprint) {
      if (fingerprint == held) gate.pass();
    };
  }
  void TearDown() override {
    gate.release();
    while (QMessageBox* box = OpenMessageBox()) box->done(QMessageBox::No);
    delete window.data();
    idle();
  }

  AddressBook* open(ProviderPtr gpg, ProviderPtr age, const std::string& gpgPassword = "") {
    window = ShowAddressBook(std::move(gpg), std::move(age), gpgPassword, "", nullptr, options);
    idle();
    return window;
  }
  AddressBook* openAge() { return open(nullptr, me.provider); }

  void write(const fs::path& file, const std::vector<std::string>& to, const std::string& text = "secret") {
    fs::create_directories(file.parent_path());
    ASSERT_FALSE(me.provider->WriteEncryptedTextToFilePath(file.string(), text, to));
  }

  QWidget* page(AddressBook::TabIndex t = AddressBook::AgeTab) { return window->tabPage(t); }
  template <typename T>
  T* named(const char* name, AddressBook::TabIndex t = AddressBook::AgeTab) {
    return page(t)->findChild<T*>(QString::fromLatin1(name));
  }
  // The texts of the labels and buttons shown in a list, in layout order ("[...]" for buttons).
  QStringList texts(const char* listName, AddressBook::TabIndex t = AddressBook::AgeTab) {
    settle();
    QStringList out;
    QWidget* list = named<QWidget>(listName, t);
    for (QWidget* w : list->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(list)) continue;  // taken off the list, waiting for deletion
      if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
      if (auto* b = qobject_cast<QPushButton*>(w)) out << "[" + b->text() + "]";
    }
    return out;
  }
  QPushButton* button(const QString& text, const char* in, AddressBook::TabIndex t = AddressBook::AgeTab, int nth = 0) {
    settle();
    for (QPushButton* b : named<QWidget>(in, t)->findChildren<QPushButton*>())
      if (b->text() == text && nth-- == 0) return b;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
  }
  QPushButton* pageButton(const QString& text, AddressBook::TabIndex t = AddressBook::AgeTab) {
    for (QPushButton* b : page(t)->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
  }
  // The delete button beside a contact's name button.
  QPushButton* deleteButton(const QString& contact, AddressBook::TabIndex t = AddressBook::AgeTab) {
    QPushButton* name = button(contact, "contactList", t);
    for (QPushButton* b : name->parentWidget()->findChildren<QPushButton*>())
      if (b != name) return b;
    return nullptr;
  }
  void select(const QString& contact, AddressBook::TabIndex t = AddressBook::AgeTab) {
    QPushButton* b = button(contact, "contactList", t);
    ASSERT_NE(b, nullptr);
    b->click();
  }
  // The file list once the scan has shown its result, every row of it.
  QStringList scanned(AddressBook::TabIndex t = AddressBook::AgeTab) {
    // A finished revocation posts its rescan, so the workers are waited for before each look.
    EXPECT_TRUE(WaitFor([&] {
      idle();
      return !texts("fileList", t).contains("Scanning vault for shared files...") && !window->Busy();
    }));
    return texts("fileList", t);
  }
  // Clicks "Revoke" in the row of a file (its path relative to the vault).
  void revoke(const QString& relative, AddressBook::TabIndex t = AddressBook::AgeTab) {
    settle();
    for (QLabel* l : named<QWidget>("fileList", t)->findChildren<QLabel*>()) {
      if (l->text() != relative) continue;
      for (QPushButton* b : l->parentWidget()->findChildren<QPushButton*>()) b->click();
      return;
    }
    ADD_FAILURE() << "no row " << relative.toStdString();
  }
  // Records the message box on screen and answers it.
  std::optional<Seen> answer(QMessageBox::StandardButton with) {
    QMessageBox* box = nullptr;
    if (!WaitFor([&] { return (box = OpenMessageBox()) != nullptr; })) return std::nullopt;
    Seen seen{box->windowTitle(), box->text()};
    QAbstractButton* b = box->button(with);
    EXPECT_NE(b, nullptr) << seen.title.toStdString() << ": " << seen.text.toStdString();
    if (b) b->click();
    else box->done(0);
    settle();
    return seen;
  }
  std::vector<std::string> recipientsOf(const fs::path& file) {
    auto meta = me.provider->GetFileMetadata(file.string());
    EXPECT_TRUE(meta.ok()) << meta.err.Message();
    return meta->RecipientFingerprints;
  }

  TempDir dir;
  fs::path vault = dir / "vault";
  Preferences prefs{q((dir / "prefs.ini").string())};
  AddressBook::Options options;
  Gate gate;
  std::string held;  // the fingerprint whose scan waits at the gate
  Person me, bob;
  QPointer<AddressBook> window;
};

const QString kOwn = "PQ Hybrid Key (Owner)";

TEST_F(AddressBookTest, WindowHasBothTabsAndSaysWhenAProviderIsMissing) {
  openAge();
  EXPECT_EQ(window->windowTitle(), "Collaborative Contacts & Access Control");
  EXPECT_TRUE(window->isWindow());
  EXPECT_EQ(window->size(), QSize(1000, 650));
  EXPECT_NE(window->minimumSize(), window->maximumSize());  // resizable
  auto* tabs = window->findChild<QTabWidget*>();
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->tabText(0), "Post-Quantum (Age)");
  EXPECT_EQ(tabs->tabText(1), "Legacy (GnuPG)");

  EXPECT_EQ(named<QLineEdit>("nameEntry")->placeholderText(), "Alice");
  EXPECT_EQ(named<QLineEdit>("keyEntry")->placeholderText(), "age1pq...");
  EXPECT_EQ(named<QLabel>("detailName")->text(), "Select a contact");
  EXPECT_FALSE(named<QPushButton>("detailCopyBtn")->isVisibleTo(page()));
  EXPECT_FALSE(named<QPushButton>("revokeAllBtn")->isVisibleTo(page()));

  QStringList gpgTab;
  for (QLabel* l : page(AddressBook::GPGTab)->findChildren<QLabel*>()) gpgTab << l->text();
  EXPECT_EQ(gpgTab, QStringList{"Provider not configured in settings."});
  EXPECT_TRUE(page(AddressBook::GPGTab)->findChildren<QPushButton*>().isEmpty());
}

TEST_F(AddressBookTest, AddsAndRemovesAgeContactsAsFilesInRecipients) {
  openAge();
  EXPECT_EQ(texts("contactList"), (QStringList{"[" + kOwn + "]", "[]", "[bob]", "[]"}));
  EXPECT_EQ(GetImportance(button(kOwn, "contactList")), Importance::Success);
  EXPECT_EQ(GetImportance(button("bob", "contactList")), Importance::Medium);
  EXPECT_EQ(GetImportance(deleteButton("bob")), Importance::Low);
  EXPECT_EQ(deleteButton("bob")->accessibleName(), "Delete contact");

  auto* name = named<QLineEdit>("nameEntry");
  auto* key = named<QLineEdit>("keyEntry");
  const std::string carol = MakePerson(dir / "carol.txt").recipient;
  // Either entry empty: nothing is stored.
  for (auto [n, k] : {std::pair{"carol", ""}, std::pair{"", "age1pqx"}}) {
    name->setText(n);
    key->setText(k);
    pageButton("Add Contact")->click();
    EXPECT_EQ(answer(QMessageBox::Ok), (Seen{"Error", "name and key are required"}));
  }
  // The provider's refusal is shown and the entries keep their text.
  name->setText("a/b");
  key->setText(q(carol));
  pageButton("Add Contact")->click();
  EXPECT_EQ(answer(QMessageBox::Ok), (Seen{"Error", "invalid characters in recipient name"}));
  EXPECT_EQ(name->text(), "a/b");
  EXPECT_EQ(key->text(), q(carol));
  EXPECT_EQ(std::distance(fs::directory_iterator(vault / "recipients"), {}), 1);

  name->setText("carol");
  pageButton("Add Contact")->click();
  settle();
  EXPECT_EQ(OpenMessageBox(), nullptr);
  EXPECT_EQ(test::ReadText(vault / "recipients" / "carol.txt"), carol);
  EXPECT_TRUE(name->text().isEmpty());
  EXPECT_TRUE(key->text().isEmpty());
  EXPECT_EQ(texts("contactList"), (QStringList{"[" + kOwn + "]", "[]", "[bob]", "[]", "[carol]", "[]"}));

  // Declined, then confirmed.
  deleteButton("carol")->click();
  EXPECT_EQ(answer(QMessageBox::No), (Seen{"Remove Contact", "Delete carol?"}));
  EXPECT_TRUE(fs::exists(vault / "recipients" / "carol.txt"));
  deleteButton("carol")->click();
  EXPECT_EQ(answer(QMessageBox::Yes), (Seen{"Remove Contact", "Delete carol?"}));
  EXPECT_FALSE(fs::exists(vault / "recipients" / "carol.txt"));
  EXPECT_EQ(texts("contactList"), (QStringList{"[" + kOwn + "]", "[]", "[bob]", "[]"}));

  // The user's own key asks the same; the provider's refusal is not shown and it stays.
  deleteButton(kOwn)->click();
  EXPECT_EQ(answer(QMessageBox::Yes), (Seen{"Remove Contact", "Delete PQ Hybrid Key?"}));
  EXPECT_EQ(OpenMessageBox(), nullptr);
  EXPECT_EQ(texts("contactList"), (QStringList{"[" + kOwn + "]", "[]", "[bob]", "[]"}));
}

TEST_F(AddressBookTest, WithoutContactsTheListSaysSo) {
  me.provider->Wipe();
  me.provider->SetVaultRoot((dir / "empty").string());
  openAge();
  EXPECT_EQ(texts("contactList"), QStringList{"No contacts found."});
}

TEST_F(AddressBookTest, GnuPGTabListsTheKeyringAndRefusesNewContacts) {
  const fs::path rings = test::CopyKeyrings(dir, "protected");
  auto gpg = NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
  ASSERT_TRUE(gpg.ok()) << gpg.err.Message();
  open(*gpg, me.provider, test::kFixturePassphrase);
  const auto t = AddressBook::GPGTab;
  EXPECT_EQ(named<QLineEdit>("keyEntry", t)->placeholderText(), "GPG Fingerprint");
  QStringList contacts = texts("contactList", t);
  ASSERT_EQ(contacts.size(), 4);
  EXPECT_TRUE(contacts[0].startsWith("[Alice") && contacts[0].endsWith(" (Owner)]")) << contacts[0].toStdString();
  EXPECT_TRUE(contacts[2].startsWith("[Carol") && !contacts[2].contains("Owner")) << contacts[2].toStdString();

  named<QLineEdit>("nameEntry", t)->setText("Mallory");
  named<QLineEdit>("keyEntry", t)->setText(q(test::FixtureKeys().at("bob").fpr));
  pageButton("Add Contact", t)->click();
  EXPECT_EQ(answer(QMessageBox::Ok),
            (Seen{"Error", "GPG contacts must be added to the system keyring via external tools"}));
  EXPECT_EQ(named<QLineEdit>("nameEntry", t)->text(), "Mallory");
  EXPECT_EQ(texts("contactList", t), contacts);
}

TEST_F(AddressBookTest, SelectingAContactShowsItsDetailsAndCopiesTheWholeKey) {
  openAge();
  select(kOwn);
  EXPECT_EQ(named<QLabel>("detailName")->text(), "PQ Hybrid Key (You)");
  EXPECT_EQ(GetImportance(named<QLabel>("detailName")), Importance::Success);
  const QString mtime = QFileInfo(q((dir / "me.txt").string())).lastModified().toString("yyyy-MM-dd HH:mm");
  EXPECT_EQ(named<QLabel>("detailDate")->text(), "Contact added: " + mtime);
  EXPECT_EQ(named<QLabel>("detailKey")->text(), q(me.recipient.substr(0, 20)) + "...");
  EXPECT_TRUE(named<QPushButton>("detailCopyBtn")->isVisibleTo(page()));
  named<QPushButton>("detailCopyBtn")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), q(me.recipient));

  select("bob");
  EXPECT_EQ(named<QLabel>("detailName")->text(), "bob");
  EXPECT_EQ(GetImportance(named<QLabel>("detailName")), Importance::Medium);
  named<QPushButton>("detailCopyBtn")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), q(bob.recipient));
  scanned();
}

TEST_F(AddressBookTest, ScanListsTheFilesSharedWithTheContactIncludingHiddenFolders) {
  write(vault / "a.pq", {me.recipient, bob.recipient});
  write(vault / "notes" / "mine.pq", {me.recipient});
  write(vault / "notes" / "deep" / "b.pq", {bob.recipient, me.recipient});
  write(vault / ".trash" / "a.1700000000.pq", {me.recipient, bob.recipient});
  write(vault / ".hidden.pq", {me.recipient, bob.recipient});
  WriteFile(vault / "recipients" / "zoe.txt", MakePerson(dir / "zoe.txt").recipient);
  openAge();

  select("bob");
  EXPECT_EQ(scanned(), (QStringList{"Accessible Files (3):", ".trash/a.1700000000.pq", "[Revoke]", "a.pq", "[Revoke]",
                                    "notes/deep/b.pq", "[Revoke]"}));
  EXPECT_TRUE(named<QPushButton>("revokeAllBtn")->isVisibleTo(page()));
  EXPECT_EQ(GetImportance(named<QPushButton>("revokeAllBtn")), Importance::Danger);

  // A contact with no files hides the batch button again.
  select("zoe");
  EXPECT_EQ(scanned(), QStringList{"No shared files found for this contact."});
  EXPECT_FALSE(named<QPushButton>("revokeAllBtn")->isVisibleTo(page()));

  prefs.SetString("LastDirectoryLoaded", "");
  select("bob");
  EXPECT_EQ(scanned(), QStringList{"No vault loaded."});
}

TEST_F(AddressBookTest, RevokingOneFileReencryptsItWithoutTheContactAndRescans) {
  write(vault / "a.pq", {me.recipient, bob.recipient}, "alpha");
  write(vault / "b.pq", {me.recipient, bob.recipient}, "beta");
  openAge();
  select("bob");
  ASSERT_EQ(scanned().size(), 5);

  revoke("a.pq");
  EXPECT_EQ(answer(QMessageBox::No), (Seen{"Revoke Access", "Remove access from 'a.pq'?"}));
  EXPECT_EQ(recipientsOf(vault / "a.pq"), (std::vector<std::string>{me.recipient, bob.recipient}));
  revoke("a.pq");
  EXPECT_EQ(answer(QMessageBox::Yes), (Seen{"Revoke Access", "Remove access from 'a.pq'?"}));
  EXPECT_EQ(scanned(), (QStringList{"Accessible Files (1):", "b.pq", "[Revoke]"}));
  EXPECT_EQ(named<QLabel>("detailName")->text(), "bob");
  EXPECT_EQ(OpenMessageBox(), nullptr);

  EXPECT_EQ(recipientsOf(vault / "a.pq"), std::vector<std::string>{me.recipient});
  EXPECT_EQ(Opened(*me.provider, vault / "a.pq"), "alpha");
  EXPECT_NE(Opened(*bob.provider, vault / "a.pq"), "alpha");
  EXPECT_EQ(Opened(*bob.provider, vault / "b.pq"), "beta");
}

TEST_F(AddressBookTest, RevokeAllAsksThenReencryptsEveryListedFile) {
  write(vault / "a.pq", {me.recipient, bob.recipient}, "alpha");
  write(vault / "sub" / "b.pq", {bob.recipient, me.recipient}, "beta");
  openAge();
  select("bob");
  ASSERT_EQ(scanned().size(), 5);

  named<QPushButton>("revokeAllBtn")->click();
  const Seen question{"Revoke ALL Access",
                      "Are you sure you want to remove bob from ALL 2 files?\n\nThis operation will re-encrypt every "
                      "shared file."};
  EXPECT_EQ(answer(QMessageBox::No), question);
  EXPECT_EQ(recipientsOf(vault / "a.pq").size(), 2u);
  named<QPushButton>("revokeAllBtn")->click();
  EXPECT_EQ(answer(QMessageBox::Yes), question);
  EXPECT_EQ(answer(QMessageBox::Ok), (Seen{"Batch Success", "All access revoked."}));
  EXPECT_EQ(scanned(), QStringList{"No shared files found for this contact."});
  EXPECT_FALSE(named<QPushButton>("revokeAllBtn")->isVisibleTo(page()));

  for (auto [file, text] : {std::pair{"a.pq", "alpha"}, std::pair{"sub/b.pq", "beta"}}) {
    EXPECT_EQ(recipientsOf(vault / file), std::vector<std::string>{me.recipient}) << file;
    EXPECT_EQ(Opened(*me.provider, vault / file), text) << file;
    EXPECT_NE(Opened(*bob.provider, vault / file), text) << file;
  }
}

TEST_F(AddressBookTest, RevokeAllShowsProgressAndCancelStopsBetweenFiles) {
  std::vector<fs::path> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(vault / ("f" + std::to_string(i) + ".pq"));
    write(files.back(), {me.recipient, bob.recipient}, "text " + std::to_string(i));
  }
  auto slow = std::make_shared<test::SlowProvider>(me.provider, std::chrono::milliseconds(150));
  open(nullptr, slow);
  select("bob");
  ASSERT_EQ(scanned().size(), 1 + 2 * 8);

  named<QPushButton>("revokeAllBtn")->click();
  answer(QMessageBox::Yes);
  auto* bar = named<ProgressPanel>("revokeProgress");
  ASSERT_TRUE(WaitFor([&] { return slow->writes.load() >= 1; }));
  EXPECT_TRUE(bar->isVisible());
  EXPECT_TRUE(bar->Text().endsWith(" of 8")) << bar->Text().toStdString();
  bar->uiCancelButton->click();

  const auto seen = answer(QMessageBox::Ok);
  ASSERT_TRUE(seen);
  int revoked = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto to = recipientsOf(files[i]);
    // Rewritten whole without bob, or left exactly as it was.
    if (to == std::vector<std::string>{me.recipient}) ++revoked;
    else EXPECT_EQ(to, (std::vector<std::string>{me.recipient, bob.recipient})) << files[i];
    EXPECT_EQ(Opened(*me.provider, files[i]), "text " + std::to_string(i));
  }
  EXPECT_GE(revoked, 1);
  EXPECT_LT(revoked, 8);
  EXPECT_EQ(*seen, (Seen{"Revocation Stopped", QString("Access was revoked from %1 of 8 files before the stop; the "
                                                       "other files are unchanged.")
                                                   .arg(revoked)}));
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(scanned().size(), 1 + 2 * (8 - revoked));
}

// A long result goes on screen a few rows per pass of the event loop, so the window keeps
// repainting meanwhile; a newer selection stops the rows still to come, and the rows taken off
// are deleted, not just hidden.
TEST_F(AddressBookTest, ALongFileListFillsInPiecesAndANewerSelectionStopsIt) {
  const int n = 300;
  QStringList whole{QString("Accessible Files (%1):").arg(n)};
  for (int i = 0; i < n; ++i) {
    const QString name = QString::asprintf("f%03d.pq", i);
    write(vault / name.toStdString(), {me.recipient, bob.recipient});
    whole << name << "[Revoke]";
  }
  openAge();
  QPushButton* own = button(kOwn, "contactList");
  QWidget* list = named<QWidget>("fileList");
  select("bob");
  QThreadPool::globalInstance()->waitForDone();
  const auto header = [&] {
    for (QLabel* l : list->findChildren<QLabel*>())
      if (l->text() == whole.front()) return true;
    return false;
  };
  for (int pass = 0; pass < 1000 && !header(); ++pass) QCoreApplication::processEvents();
  ASSERT_TRUE(header());
  const auto rows = list->findChildren<QPushButton*>().size();
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, n);
  EXPECT_TRUE(window->Busy());

  held = me.recipient;
  gate.close();
  own->click();
  for (int i = 0; i < 5; ++i) settle();
  EXPECT_EQ(texts("fileList"), QStringList{"Scanning vault for shared files..."});
  gate.release();
  EXPECT_EQ(scanned(), whole);
  EXPECT_EQ(list->findChildren<QWidget*>().size(), 1 + 3 * n);  // the header, and each row with its two parts
}

TEST_F(AddressBookTest, ScanShowsProgressAndCanBeCancelled) {
  write(vault / "a.pq", {me.recipient, bob.recipient});
  openAge();
  auto* bar = named<ProgressPanel>("scanProgress");
  held = bob.recipient;
  gate.close();
  select("bob");
  settle();
  EXPECT_TRUE(bar->isVisible());
  bar->uiCancelButton->click();
  gate.release();
  EXPECT_EQ(scanned(), QStringList{"Scan cancelled."});
  EXPECT_FALSE(bar->isVisible());

  select("bob");
  EXPECT_EQ(scanned(), (QStringList{"Accessible Files (1):", "a.pq", "[Revoke]"}));
  EXPECT_FALSE(bar->isVisible());
}

// Taking the user's own key off a file never happens silently: as the file's only recipient it is
// refused (an empty list would encrypt to the own keys again), and leaving only others on it asks.
TEST_F(AddressBookTest, RevokingTheUsersOwnKeyIsRefusedOrConfirmed) {
  write(vault / "mine.pq", {me.recipient}, "mine");
  write(vault / "shared.pq", {me.recipient, bob.recipient}, "shared");
  const auto mineBefore = ReadBytes(vault / "mine.pq");
  const auto sharedBefore = ReadBytes(vault / "shared.pq");
  openAge();
  select(kOwn);
  ASSERT_EQ(scanned().size(), 5);

  revoke("mine.pq");
  answer(QMessageBox::Yes);
  EXPECT_EQ(answer(QMessageBox::Ok),
            (Seen{"Error", "cannot revoke your own key from a file that has no other recipient"}));
  EXPECT_EQ(ReadBytes(vault / "mine.pq"), mineBefore);

  // Revoke all leaves both files alone and says so.
  named<QPushButton>("revokeAllBtn")->click();
  answer(QMessageBox::Yes);
  const std::optional<Seen> batch = answer(QMessageBox::Ok);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->title, "Batch Incomplete");
  EXPECT_TRUE(batch->text.startsWith("Access was revoked from 0 of 2 files.")) << batch->text.toStdString();
  EXPECT_EQ(ReadBytes(vault / "mine.pq"), mineBefore);
  EXPECT_EQ(ReadBytes(vault / "shared.pq"), sharedBefore);
  EXPECT_EQ(scanned().size(), 5);

  const Seen lockout{"Potential Lockout!",
                     "None of your own keys would remain on 'shared.pq'.\n\nYou will be unable to open this file "
                     "again. Proceed anyway?"};
  revoke("shared.pq");
  answer(QMessageBox::Yes);
  EXPECT_EQ(answer(QMessageBox::No), lockout);
  settle();
  EXPECT_EQ(ReadBytes(vault / "shared.pq"), sharedBefore);

  revoke("shared.pq");
  answer(QMessageBox::Yes);
  EXPECT_EQ(answer(QMessageBox::Yes), lockout);
  EXPECT_EQ(scanned(), (QStringList{"Accessible Files (1):", "mine.pq", "[Revoke]"}));
  EXPECT_EQ(Opened(*bob.provider, vault / "shared.pq"), "shared");
  EXPECT_NE(Opened(*me.provider, vault / "shared.pq"), "shared");
}

TEST_F(AddressBookTest, GnuPGRevocationNeedsTheRightPasswordAndKeepsTheFileOtherwise) {
  const fs::path rings = test::CopyKeyrings(dir, "protected");
  auto opened = NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
  ASSERT_TRUE(opened.ok()) << opened.err.Message();
  ProviderPtr gpg = *opened;
  const auto keys = test::FixtureKeys();
  const fs::path file = vault / "legacy.gpg";
  ASSERT_FALSE(gpg->WriteEncryptedTextToFilePath(file.string(), "legacy", {keys.at("alice").fpr, keys.at("carol").fpr}));
  const auto before = ReadBytes(file);
  const auto t = AddressBook::GPGTab;

  for (const char* password : {"wrong", test::kFixturePassphrase}) {
    open(gpg, me.provider, password);
    window->findChild<QTabWidget*>()->setCurrentIndex(t);
    QString carol;
    for (const QString& s : texts("contactList", t))
      if (s.startsWith("[Carol")) carol = s.mid(1, s.size() - 2);
    select(carol, t);
    ASSERT_EQ(scanned(t), (QStringList{"Accessible Files (1):", "legacy.gpg", "[Revoke]"}));
    revoke("legacy.gpg", t);
    answer(QMessageBox::Yes);
    if (std::string(password) == "wrong") {
      EXPECT_EQ(answer(QMessageBox::Ok), (Seen{"Error", "incorrect password for secret keys"}));
      EXPECT_EQ(ReadBytes(file), before);
      delete window.data();
      idle();
    } else {
      EXPECT_EQ(scanned(t), QStringList{"No shared files found for this contact."});
    }
  }
  auto meta = gpg->GetFileMetadata(file.string());
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->RecipientFingerprints, std::vector<std::string>{keys.at("alice").fpr});
  EXPECT_EQ(Opened(*gpg, file, test::kFixturePassphrase), "legacy");
}

TEST_F(AddressBookTest, ANewerSelectionWinsOverASlowerEarlierScan) {
  write(vault / "a.pq", {me.recipient, bob.recipient});
  write(vault / "mine.pq", {me.recipient});
  openAge();
  held = bob.recipient;
  gate.close();
  select("bob");
  EXPECT_EQ(texts("fileList"), QStringList{"Scanning vault for shared files..."});
  select(kOwn);
  ASSERT_TRUE(WaitFor([&] { return texts("fileList").contains("Accessible Files (2):"); }));

  gate.release();  // bob's scan ends now, after the newer one
  idle();
  EXPECT_EQ(texts("fileList"), (QStringList{"Accessible Files (2):", "a.pq", "[Revoke]", "mine.pq", "[Revoke]"}));
  EXPECT_EQ(named<QLabel>("detailName")->text(), "PQ Hybrid Key (You)");
}

TEST_F(AddressBookTest, ClosingTheWindowWhileWorkersRunIsSafe) {
  write(vault / "a.pq", {me.recipient, bob.recipient}, "alpha");
  openAge();
  select("bob");
  ASSERT_EQ(scanned().size(), 3);
  held = bob.recipient;
  gate.close();
  revoke("a.pq");
  answer(QMessageBox::Yes);  // the revocation runs, then its rescan waits at the gate
  ASSERT_TRUE(WaitFor([&] { return texts("fileList").contains("Scanning vault for shared files..."); }));
  window->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
  gate.release();
  idle();
  EXPECT_EQ(recipientsOf(vault / "a.pq"), std::vector<std::string>{me.recipient});
  EXPECT_EQ(Opened(*me.provider, vault / "a.pq"), "alpha");
}

}  // namespace
