// SPDX-License-Identifier: GPL-3.0-or-later
// The lock: each of its triggers (the Lock button, Ctrl+L, the idle time, the screen locker
// on the session bus, logind's session lock and sleep on the system bus), what the window
// holds afterwards, an unsaved edit sealed and restored, and a lock in the middle of a save.
// The program's buses are this test's own dbus-daemon, with a stand-in for logind.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QClipboard>
#include <QGuiApplication>
#include <QSplitter>
#include <QTextCursor>
#include <algorithm>
#include <csignal>
#include <poll.h>
#include <unistd.h>

#include "ConfigDialog.h"
#include "AddressBook.h"
#include "LockSettings.h"
#include "LockTriggers.h"
#include "SealedEdit.h"
#include "ShellTestSupport.h"
#include "SlowProvider.h"

namespace keyfern::test {
namespace {

const char* const kSessionPath = "/org/freedesktop/login1/session/_7";

// One dbus-daemon for the whole program, standing in for both the session and the system
// bus; the program's connections are made the first time a shell starts, after this.
class TestBus : public ::testing::Environment {
 public:
  static inline std::string address;
  void SetUp() override {
    std::string out;
    ASSERT_EQ(Run("dbus-daemon --session --fork --print-address=1 --print-pid=1", &out), 0)
        << "dbus-daemon is needed (scripts/setup.sh installs it)";
    const auto lf = out.find('\n');
    address = out.substr(0, lf);
    pid_ = std::stoi(out.substr(lf + 1));
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }

 private:
  int pid_ = 0;
};
[[maybe_unused]] auto* const testBus = ::testing::AddGlobalTestEnvironment(new TestBus);

}  // namespace

// logind's manager as far as the program asks it: the session of a process, and a delay
// inhibitor, whose other end this stand-in keeps to see when the program lets it go.
class FakeLogind : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public:
  ~FakeLogind() override {
    for (int fd : held) ::close(fd);
  }
  std::vector<int> held;  // our end of each inhibitor handed out
  QStringList asked;      // "what/mode" of each

  // Whether the inhibitor handed out last is still held by the program.
  bool lastHeld() const {
    if (held.empty()) return false;
    pollfd p{held.back(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;  // its closing shows as a hang-up
  }

 public slots:
  QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(kSessionPath); }
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString&, const QString&, const QString& mode) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    held.push_back(fds[0]);
    asked << what + "/" + mode;
    QDBusUnixFileDescriptor handed(fds[1]);  // a copy of it goes out with the reply
    ::close(fds[1]);
    return handed;
  }
};

namespace {

// A connection of its own to the test bus, as another program on the desktop.
QDBusConnection peer(const QString& name) { return QDBusConnection::connectToBus(QString::fromStdString(TestBus::address), name); }

struct Lock : ShellWorld {
  QDBusConnection logind = peer("logind");
  FakeLogind logindObject;

  void SetUp() override {
    ShellWorld::SetUp();
    ASSERT_TRUE(logind.isConnected());
    ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));
    ASSERT_TRUE(logind.registerObject("/org/freedesktop/login1", &logindObject, QDBusConnection::ExportAllSlots));
  }
  void TearDown() override {
    logind.unregisterObject("/org/freedesktop/login1");
    logind.unregisterService("org.freedesktop.login1");
    ShellWorld::TearDown();
  }

  void typePassphrase(const char* pass) {
    const int before = shell->CryptoAppliedCount();
    QTest::keyClicks(st().pqPasswordEntry, pass);
    ASSERT_TRUE(waitNextApply(before));
    settle();
  }
  // Waits for the lock, and for the rebuild it starts to apply.
  bool waitLocked() {
    if (!WaitFor([&] { return shell->IsLocked(); })) return false;
    settle();
    return true;
  }
  void pressUnlock() {
    const int before = shell->CryptoAppliedCount();
    QTest::mouseClick(shell->Layout().unlockBtn, Qt::LeftButton);
    ASSERT_TRUE(waitNextApply(before));
    settle();
  }
  bool fieldShown(QLineEdit* entry) { return entry->isVisibleTo(shell->Window()); }
  std::string selectedPath() {
    const QModelIndex i = tree().uiTree->selectionModel()->currentIndex();
    return i.data(ui::FileTreeModel::PathRole).toString().toStdString();
  }
  std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string decryptAge(const fs::path& p) {
    auto ap = keyfern::NewAgeProvider(plainIdentity.string(), "");
    auto t = (*ap)->ReadEncryptedTextFromFile(p.string(), "");
    EXPECT_TRUE(t.ok()) << t.err.Message();
    return t.value;
  }
  // Plain keys on both sides: the window unlocks by itself at start.
  void startUnlocked() {
    makeVault(false);
    startWithVault();
    settle();
    ASSERT_TRUE(st().ageUnlockedBinding.Get());
  }
};

void sendSignal(QDBusConnection& from, const char* path, const char* iface, const char* name, QVariantList args = {}) {
  QDBusMessage m = QDBusMessage::createSignal(path, iface, name);
  m.setArguments(args);
  ASSERT_TRUE(from.send(m));
}

// ---- the state after a lock, and the unlock ----

TEST_F(Lock, LockForgetsKeysPasswordsEditorAndClipboardAndTheUnlockBringsTheWindowBack) {
  makeVault(true);
  setPref("GnuPGPath", CopyKeyrings(dir, "protected").string());  // no key opens without its passphrase
  startWithVault();
  typePassphrase(kAgePass);
  const int gpgBefore = shell->CryptoAppliedCount();
  QTest::keyClicks(st().gpgPasswordEntry, kFixturePassphrase);
  ASSERT_TRUE(waitNextApply(gpgBefore));
  settle();
  ASSERT_FALSE(fieldShown(st().gpgPasswordEntry));
  open(agePath);
  QTest::mouseClick(editor().uiCopyButton, Qt::LeftButton);
  ASSERT_EQ(QGuiApplication::clipboard()->text().toStdString(), "mail-password");
  QPointer<ui::ConfigDialog> settings = shell->handleSettings();
  shell->handleAddressBook();
  QPointer<QWidget> book;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<ui::AddressBook*>(w)) book = w;
  ASSERT_TRUE(settings && book);

  QTest::mouseClick(shell->lockBtn, Qt::LeftButton);
  ASSERT_TRUE(waitLocked());

  EXPECT_EQ(st().ageProvider, nullptr);
  EXPECT_EQ(st().gpgProvider, nullptr);
  EXPECT_TRUE(st().pqPasswordEntry->text().isEmpty());
  EXPECT_TRUE(st().gpgPasswordEntry->text().isEmpty());
  EXPECT_TRUE(fieldShown(st().pqPasswordEntry));
  EXPECT_TRUE(fieldShown(st().gpgPasswordEntry));
  EXPECT_EQ(text(), "");
  EXPECT_EQ(editor().GetCurrentPath(), "");
  EXPECT_TRUE(offered().empty());
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
  EXPECT_TRUE(!settings || !settings->isVisible());
  EXPECT_TRUE(!book || !book->isVisible());
  EXPECT_TRUE(shell->Layout().LockShieldShown());
  EXPECT_FALSE(shell->fullSplit->isEnabled());  // nothing under the cover takes a key
  EXPECT_EQ(st().ageStatusBinding.Get(), "Status: Locked");


  // A wrong passphrase leaves it locked.
  typePassphrase("wrong");
  EXPECT_TRUE(shell->IsLocked());
  EXPECT_EQ(st().ageProvider, nullptr);
  {
    const QSignalBlocker quiet(st().pqPasswordEntry);
    st().pqPasswordEntry->clear();
  }

  typePassphrase(kAgePass);
  EXPECT_FALSE(shell->IsLocked());
  EXPECT_FALSE(shell->Layout().LockShieldShown());
  EXPECT_TRUE(shell->fullSplit->isEnabled());
  EXPECT_EQ(editor().GetCurrentPath(), agePath.string());
  EXPECT_EQ(text(), ageText);
  EXPECT_EQ(selectedPath(), agePath.string());
  EXPECT_TRUE(tree().uiTree->isExpanded(findRow((vault / "notes").string())));
  EXPECT_FALSE(editor().IsDirty());
}

TEST_F(Lock, NoRebuildUnlocksUnasked) {
  startUnlocked();
  st().refreshCrypto();  // still on its worker when the lock comes
  shell->Lock();
  settle();
  EXPECT_TRUE(shell->IsLocked());
  EXPECT_EQ(st().ageProvider, nullptr);
  EXPECT_EQ(st().gpgProvider, nullptr);
  // A change of settings rebuilds, but the lock holds: keys without a passphrase do not
  // come back by themselves...
  const int before = shell->CryptoAppliedCount();
  prefs->SetString("AppTheme", "Dark");
  ASSERT_TRUE(waitNextApply(before));
  settle();
  EXPECT_TRUE(shell->IsLocked());
  EXPECT_EQ(st().ageProvider, nullptr);
  EXPECT_EQ(st().gpgProvider, nullptr);
  // ...but with the cover's button.
  pressUnlock();
  EXPECT_FALSE(shell->IsLocked());
  EXPECT_NE(st().ageProvider, nullptr);
}

// ---- the triggers ----

TEST_F(Lock, EveryTriggerLocks) {
  struct Case {
    const char* name;
    std::function<void(Lock&)> fire;
  };
  const std::vector<Case> cases = {
      {"Lock button", [](Lock& t) { QTest::mouseClick(t.shell->lockBtn, Qt::LeftButton); }},
      {"Ctrl+L", [](Lock& t) { QTest::keyClick(t.shell->Window(), Qt::Key_L, Qt::ControlModifier); }},
      {"idle", [](Lock& t) { t.shell->Triggers()->SetIdleIntervalOverride(std::chrono::milliseconds(300)); }},
      {"screen locker",
       [](Lock&) {
         QDBusConnection saver = peer("saver");
         sendSignal(saver, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", {true});
       }},
      {"logind session lock",
       [](Lock& t) { sendSignal(t.logind, kSessionPath, "org.freedesktop.login1.Session", "Lock"); }},
      {"sleep",
       [](Lock& t) {
         sendSignal(t.logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", {true});
       }},
  };
  startUnlocked();
  ASSERT_TRUE(shell->Triggers()->SessionBusConnected());
  ASSERT_TRUE(shell->Triggers()->SystemBusConnected());
  ASSERT_TRUE(WaitFor([&] { return shell->Triggers()->SessionPath() == kSessionPath; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(agePath);
    c.fire(*this);
    ASSERT_TRUE(waitLocked());
    EXPECT_EQ(st().ageProvider, nullptr);
    EXPECT_EQ(text(), "");
    shell->Triggers()->SetIdleIntervalOverride(std::nullopt);
    pressUnlock();
    ASSERT_FALSE(shell->IsLocked());
    EXPECT_EQ(text(), ageText);
  }
}

TEST_F(Lock, SignalsThatMustNotLock) {
  startUnlocked();
  ASSERT_TRUE(WaitFor([&] { return shell->Triggers()->SessionPath() == kSessionPath; }));
  QDBusConnection impostor = peer("impostor");
  // logind's signals from a peer that does not own logind's name.
  sendSignal(impostor, kSessionPath, "org.freedesktop.login1.Session", "Lock");
  sendSignal(impostor, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", {true});
  // The end of a screen lock or of a sleep.
  sendSignal(impostor, "/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", {false});
  sendSignal(logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", {false});
  // Switched off in the settings.
  prefs->SetBool(ui::kLockOnSessionLock, false);
  prefs->SetBool(ui::kLockOnSleep, false);
  sendSignal(logind, kSessionPath, "org.freedesktop.login1.Session", "Lock");
  sendSignal(logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", {true});
  // Then one that locks, after the others on each connection.
  prefs->SetBool(ui::kLockOnScreenSaver, true);
  QTest::qWait(300);
  EXPECT_FALSE(shell->IsLocked());
  sendSignal(impostor, "/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", {true});
  EXPECT_TRUE(waitLocked());
}

// Sleep is held back by a delay inhibitor until the lock has run, and taken again on waking.
TEST_F(Lock, SleepWaitsForTheLock) {
  startUnlocked();
  ASSERT_TRUE(WaitFor([&] { return logindObject.lastHeld(); }));
  EXPECT_EQ(logindObject.asked, QStringList{"sleep/delay"});
  open(agePath);

  sendSignal(logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", {true});
  ASSERT_TRUE(waitLocked());
  EXPECT_TRUE(WaitFor([&] { return !logindObject.lastHeld(); }));

  sendSignal(logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", {false});
  EXPECT_TRUE(WaitFor([&] { return logindObject.held.size() == 2 && logindObject.lastHeld(); }));

  // Switched off, nothing is held back.
  prefs->SetBool(ui::kLockOnSleep, false);
  EXPECT_TRUE(WaitFor([&] { return !logindObject.lastHeld(); }));
}

TEST_F(Lock, InputInAnyWindowKeepsTheIdleTimeAway) {
  startUnlocked();
  shell->Triggers()->SetIdleIntervalOverride(std::chrono::milliseconds(1500));
  QPointer<ui::ConfigDialog> settings = shell->handleSettings();  // another window of the program
  QElapsedTimer t;
  t.start();
  for (int i = 0; t.elapsed() < 3500; ++i) {
    QTest::mouseMove(settings, QPoint(10 + i % 50, 10));
    QTest::qWait(50);
  }
  EXPECT_FALSE(shell->IsLocked());
  EXPECT_TRUE(WaitFor([&] { return shell->IsLocked(); }, 10000));
}

TEST_F(Lock, TheSettingsChooseTheIdleTimeAndEachSignal) {
  startUnlocked();
  EXPECT_EQ(shell->Triggers()->IdleInterval(), std::chrono::minutes(10));
  QPointer<ui::ConfigDialog> settings = shell->handleSettings();
  auto* idle = settings->findChild<QComboBox*>("lockIdle");
  ASSERT_NE(idle, nullptr);
  QStringList items;
  for (int i = 0; i < idle->count(); ++i) items << idle->itemText(i);
  EXPECT_EQ(items, QStringList({"Never", "1 minute", "2 minutes", "5 minutes", "10 minutes", "30 minutes", "60 minutes"}));
  EXPECT_EQ(idle->currentText(), "10 minutes");

  idle->setCurrentIndex(1);
  EXPECT_EQ(prefs->Int(ui::kLockIdleMinutes, -1), 1);
  EXPECT_TRUE(WaitFor([&] { return shell->Triggers()->IdleInterval() == std::chrono::minutes(1); }));
  idle->setCurrentIndex(0);
  EXPECT_TRUE(WaitFor([&] { return shell->Triggers()->IdleInterval().count() == 0; }));

  for (const char* key : {ui::kLockOnScreenSaver, ui::kLockOnSessionLock, ui::kLockOnSleep}) {
    auto* check = settings->findChild<QCheckBox*>(key);
    ASSERT_NE(check, nullptr) << key;
    EXPECT_TRUE(check->isChecked());
    check->click();
    EXPECT_FALSE(prefs->Bool(key, true)) << key;
  }
}

// ---- an unsaved edit across the lock ----

TEST_F(Lock, UnsavedEditIsSealedToTheOwnIdentityAndRestoredByteForByte) {
  makeVault(true);
  startWithVault();
  typePassphrase(kAgePass);
  open(agePath);
  const std::string edited = "n\xe2\x82\xac" "w p\xc3\xa4sswort\tx\n\n  trailing space \nlast line \xf0\x9f\x94\x91";
  editor().uiText->setPlainText(QString::fromUtf8(edited.c_str()));
  list().rows.at(contactRecipient).check->click();
  ASSERT_TRUE(editor().IsDirty());
  const Bytes before = editor().TextBytes();
  ASSERT_EQ(ToString(before), edited);
  const auto tickedBefore = sorted(ticked());
  ASSERT_EQ(tickedBefore.size(), 2u);

  QTest::keyClick(shell->Window(), Qt::Key_L, Qt::ControlModifier);
  ASSERT_TRUE(waitLocked());
  EXPECT_EQ(text(), "");
  ASSERT_NE(shell->Sealed(), nullptr);
  EXPECT_TRUE(shell->Sealed()->ToOwnIdentity());
  EXPECT_FALSE(shell->Layout().LockNotice().isEmpty());
  // An age file for the own identity: its key opens it, nothing else is needed.
  {
    auto ap = keyfern::NewAgeProvider(plainIdentity.string(), "");
    auto opened = shell->Sealed()->Open(*ap);
    ASSERT_TRUE(opened.ok()) << opened.err.Message();
    EXPECT_EQ(ToString((*opened)->text), edited);
    const std::string file = ToString(shell->Sealed()->File());
    EXPECT_EQ(file.find("trailing space"), std::string::npos);
  }
  EXPECT_TRUE(shell->IsDirty());  // closing now would ask first

  // The plain keyring alone cannot open the seal: still locked.
  pressUnlock();
  EXPECT_TRUE(shell->IsLocked());

  typePassphrase(kAgePass);
  ASSERT_FALSE(shell->IsLocked());
  EXPECT_EQ(editor().GetCurrentPath(), agePath.string());
  EXPECT_EQ(editor().TextBytes(), before);
  EXPECT_EQ(sorted(ticked()), tickedBefore);
  EXPECT_TRUE(editor().IsDirty());
  EXPECT_TRUE(tree().IsDisabled());
  EXPECT_TRUE(editor().uiNotice->isVisibleTo(shell->Window()));
  EXPECT_EQ(shell->Sealed(), nullptr);
  EXPECT_EQ(decryptAge(agePath), ageText);  // nothing was written

  QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
  auto seen = AnswerDialog(QMessageBox::Ok);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->text, "File saved successfully");
  settle();
  EXPECT_EQ(decryptAge(agePath), edited);
  EXPECT_FALSE(editor().IsDirty());
  EXPECT_FALSE(editor().uiNotice->isVisibleTo(shell->Window()));
}

TEST_F(Lock, NewSecretIsRestoredWithItsNameAndProvider) {
  startUnlocked();
  const fs::path notes = vault / "notes";
  click(notes);
  settle();
  ASSERT_TRUE(editor().IsNewFile());
  editor().uiTextFileName->setText("bank.txt");
  editor().uiText->setPlainText("pin 1234");
  ASSERT_TRUE(editor().IsDirty());

  shell->Lock();
  ASSERT_TRUE(waitLocked());
  EXPECT_EQ(text(), "");
  pressUnlock();
  ASSERT_FALSE(shell->IsLocked());
  EXPECT_TRUE(editor().IsNewFile());
  EXPECT_EQ(editor().GetCurrentPath(), notes.string());
  EXPECT_EQ(editor().uiTextFileName->text(), "bank.txt");
  EXPECT_EQ(text(), "pin 1234");
  EXPECT_EQ(editor().GetSelectedProviderMode(), "age");
  EXPECT_TRUE(editor().IsDirty());
}

// A save waiting for its confirmation when the lock comes is cancelled, nothing is
// written, and the edit comes back after the unlock.
TEST_F(Lock, ALockDuringASaveCancelsItAndKeepsTheEdit) {
  startUnlocked();
  open(agePath);
  editor().uiText->moveCursor(QTextCursor::End);
  editor().uiText->textCursor().insertText("\nnew line");
  list().rows.at(myRecipient).check->click();  // not for the own key: the save asks first
  QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([] { return OpenMessageBox() != nullptr; }));
  ASSERT_EQ(OpenMessageBox()->windowTitle(), "Potential Lockout!");

  shell->Lock();
  ASSERT_TRUE(waitLocked());
  EXPECT_EQ(OpenMessageBox(), nullptr);
  EXPECT_EQ(decryptAge(agePath), ageText);
  ASSERT_NE(shell->Sealed(), nullptr);

  pressUnlock();
  ASSERT_FALSE(shell->IsLocked());
  EXPECT_EQ(text(), ageText + "\nnew line");
  EXPECT_EQ(ticked(), std::vector<std::string>{});
  EXPECT_TRUE(editor().IsDirty());
  EXPECT_EQ(decryptAge(agePath), ageText);
}


// A lock while the encryption and write of a save run: the write ends first and the file
// holds the saved text; then the lock comes.
TEST_F(Lock, ALockDuringAWriteWaitsForIt) {
  using namespace std::chrono_literals;
  startUnlocked();
  open(gpgPath);
  std::shared_ptr<SlowProvider> slow;
  {
    std::unique_lock lock(st().mu);
    slow = std::make_shared<SlowProvider>(st().gpgProvider, 400ms);
    st().gpgProvider = slow;
  }
  editor().uiText->moveCursor(QTextCursor::End);
  editor().uiText->textCursor().insertText("\nsaved before the lock");
  QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return slow->encrypting.load() > 0; }));

  shell->Lock();
  EXPECT_FALSE(shell->IsLocked());  // the write is still under way
  ASSERT_TRUE(WaitFor([&] {
    if (QMessageBox* box = OpenMessageBox()) box->accept();
    return shell->IsLocked();
  }));
  EXPECT_EQ(slow->writes.load(), 1);
  EXPECT_EQ(st().gpgProvider, nullptr);
  // The save ended before the lock: nothing unsaved to seal.
  EXPECT_EQ(shell->Sealed(), nullptr);
  auto gp = keyfern::NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
  ASSERT_TRUE(gp.ok());
  auto saved = (*gp)->ReadEncryptedTextFromFile(gpgPath.string(), "");
  ASSERT_TRUE(saved.ok()) << saved.err.Message();
  EXPECT_EQ(saved.value, gpgText + "\nsaved before the lock");

  // After the unlock the saved file is open again, as saved, not as an unsaved edit.
  pressUnlock();
  ASSERT_FALSE(shell->IsLocked());
  ASSERT_TRUE(WaitFor([&] { return text() == gpgText + "\nsaved before the lock"; }));
  EXPECT_FALSE(editor().IsDirty());
}

}  // namespace
}  // namespace keyfern::test

#include "Lock_test.moc"
