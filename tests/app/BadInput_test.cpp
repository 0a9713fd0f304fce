// SPDX-License-Identifier: GPL-3.0-or-later
// A vault full of hostile entries, opened the way a user opens them: rows clicked in the
// tree, the shell's handler, its worker and the apply step. Each entry must end in a clear
// message (status, error line or dialog), nothing may hang or freeze the window, and
// nothing on disk may change.
//
// Root reads everything, so the checking part runs as "nobody": the test re-runs its own
// program under setpriv, and that child drives the real shell on the offscreen platform.
// The parent builds the vault, takes a snapshot, waits for the child (killing it when it
// hangs) and compares the snapshot afterwards.
#include <QTextCursor>
#include <QTimer>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "ShellTestSupport.h"
#include "lib/FileOps.h"

using namespace keyfern::test;
using keyfern::ui::FileTreeModel;

namespace {

constexpr const char* kChildEnv = "KEYFERN_BADINPUT_DIR";
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr off_t kHuge = off_t(200) << 20;

const std::string kAgeText = "mail-password\nuser: me@example.org";
const std::string kGpgText = "legacy-password";
// Long enough that the last 100 bytes of its file are all payload.
const std::string kLongText = std::string(3000, 'x');
const std::string kOddName = std::string("bad\xff") + "\xfe" + "name.pq";

// ---- the vault, as the parent lays it out under dir ----

struct Layout {
  fs::path dir, vault, keys, rings, prefs;
  explicit Layout(fs::path d)
      : dir(d), vault(d / "vault"), keys(d / "keys"), rings(d / "plain"), prefs(d / "prefs.ini") {}
  fs::path v(const std::string& rel) const { return vault / rel; }
};

void writeBytes(const fs::path& p, const std::string& bytes) { WriteFile(p, bytes); }

std::string cut(const std::string& s, std::size_t n) { return s.substr(0, n); }
std::string flip(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

void makeSparse(const fs::path& p, const std::string& start, off_t size) {
  WriteFile(p, start);
  ASSERT_EQ(::truncate(p.c_str(), size), 0) << p;
}

void chownAll(const fs::path& root) {
  ASSERT_EQ(::lchown(root.c_str(), kNobody, kNogroup), 0) << root;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    ASSERT_EQ(::lchown(it->path().c_str(), kNobody, kNogroup), 0) << it->path();
}

// name -> type, mode, size and content (a hash for regular files, the target for links).
using Snapshot = std::map<std::string, std::string>;

std::string contentHash(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "unopenable";
  std::size_t h = 0;
  std::string buf(1 << 20, '\0');
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0)
    h = h * 1000003u ^ std::hash<std::string_view>{}(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  ::close(fd);
  return std::to_string(h);
}

void snapshotInto(const fs::path& dir, const fs::path& root, Snapshot& out) {
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    const fs::path p = dir / n;
    struct stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " ";
    if (S_ISREG(st.st_mode)) v += contentHash(p);
    if (S_ISLNK(st.st_mode)) v += fs::read_symlink(p).string();
    out[p.lexically_relative(root).string()] = v;
    if (S_ISDIR(st.st_mode)) snapshotInto(p, root, out);
  }
}

Snapshot snapshot(const fs::path& root) {
  Snapshot s;
  snapshotInto(root, root, s);
  return s;
}

// Writes the vault: ordinary secrets, then every hostile entry.
void buildVault(const Layout& L) {
  fs::create_directories(L.v("recipients"));
  fs::create_directories(L.v("notes"));
  fs::create_directories(L.keys);
  MakePlainIdentity(L.keys / "plain.txt");
  WriteFile(L.v("recipients/bob.txt"), NewContactRecipient() + "\n");
  auto ap = keyfern::NewAgeProvider((L.keys / "plain.txt").string(), "");
  ASSERT_TRUE(ap.ok()) << ap.err.Message();
  auto gp = keyfern::NewGPGProvider((L.rings / "secring.gpg").string(), (L.rings / "pubring.gpg").string());
  ASSERT_TRUE(gp.ok()) << gp.err.Message();
  auto ageFile = [&](const std::string& text) {
    auto c = (*ap)->EncryptFor(keyfern::ToBytes(text), {});
    EXPECT_TRUE(c.ok()) << c.err.Message();
    return keyfern::ToString(c.value);
  };
  auto gpgFile = [&](const std::string& text) {
    auto c = (*gp)->EncryptFor(keyfern::ToBytes(text), {});
    EXPECT_TRUE(c.ok()) << c.err.Message();
    return keyfern::ToString(c.value);
  };
  const std::string age = ageFile(kAgeText), gpg = gpgFile(kGpgText);
  const std::string longAge = ageFile(kLongText), longGpg = gpgFile(kLongText);

  writeBytes(L.v("notes/mail.pq"), age);
  writeBytes(L.v("legacy.gpg"), gpg);

  writeBytes(L.v("empty.pq"), "");
  writeBytes(L.v("empty.gpg"), "");
  writeBytes(L.v("cut-header.pq"), cut(longAge, 40));
  writeBytes(L.v("truncated.pq"), cut(longAge, longAge.size() - 100));
  writeBytes(L.v("flipped.pq"), flip(longAge, longAge.size() - 100));
  writeBytes(L.v("truncated.gpg"), cut(longGpg, longGpg.size() - 100));
  writeBytes(L.v("flipped.gpg"), flip(longGpg, longGpg.size() - 100));
  writeBytes(L.v("openpgp-inside.pq"), gpg);
  writeBytes(L.v("age-inside.gpg"), age);
  makeSparse(L.v("huge.pq"), age, kHuge);
  makeSparse(L.v("recipients/huge.txt"), "", kHuge);
  writeBytes(L.v("with spaces.pq"), age);
  writeBytes(L.v("new\nline.pq"), age);
  writeBytes(L.vault / kOddName, age);
  fs::create_symlink("loop-b", L.v("loop-a"));
  fs::create_symlink("loop-a", L.v("loop-b"));
  ASSERT_EQ(::mkfifo(L.v("fifo.pq").c_str(), 0600), 0);
  writeBytes(L.v("unreadable.pq"), age);
  writeBytes(L.v("locked/inner.pq"), age);
  writeBytes(L.v("vanished.pq"), age);
}

// ---- the child: the real shell as an unprivileged user ----

QModelIndex findRow(const QAbstractItemModel* m, const std::string& path, const QModelIndex& parent = {}) {
  for (int r = 0; r < m->rowCount(parent); ++r) {
    const QModelIndex i = m->index(r, 0, parent);
    if (FileTreeModel::pathOf(i) == path) return i;
    if (QModelIndex f = findRow(m, path, i); f.isValid()) return f;
  }
  return {};
}

enum class Via { Tree, Handler };

struct Entry {
  const char* what;
  std::string rel;  // inside the vault
  Via via;
  std::optional<std::string> status;  // unset: the editor is not expected to change
  std::string message;                // expected in the error line or a dialog; empty: none
  std::string text;                   // what the editor shows
};

struct Child {
  Layout L;
  std::unique_ptr<keyfern::ui::Preferences> prefs;
  std::unique_ptr<keyfern::app::Shell> shell;
  // The longest time the event loop went without running a 10 ms timer.
  qint64 longestStall = 0;

  explicit Child(const fs::path& d) : L(d) {}

  keyfern::ui::uiTextEditor& editor() { return *shell->Editor(); }
  keyfern::ui::FileTree& tree() { return *shell->Tree(); }
  std::string status() { return editor().uiEncryptionStatus->text().toStdString(); }
  std::string errorLine() {
    return editor().uiErrorStatus->isVisible() ? editor().uiErrorStatus->text().toStdString() : std::string();
  }
  std::string text() { return editor().uiText->toPlainText().toStdString(); }

  // Every worker done and its result applied; a worker that never ends is a hang.
  bool settle() {
    QElapsedTimer t;
    t.start();
    for (;;) {
      for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
      if (QThreadPool::globalInstance()->activeThreadCount() == 0) {
        QCoreApplication::processEvents();
        if (QThreadPool::globalInstance()->activeThreadCount() == 0) return true;
      }
      if (t.elapsed() > 15000) return false;
      QTest::qWait(5);
    }
  }

  // The dialog's text, if one came up; it is closed.
  std::string takeDialog() {
    QMessageBox* box = OpenMessageBox();
    if (!box) return {};
    const std::string text = box->text().toStdString();
    box->done(QMessageBox::Ok);
    QCoreApplication::processEvents();
    return text;
  }

  void click(const std::string& path) {
    const QModelIndex i = findRow(tree().uiTree->model(), path);
    ASSERT_TRUE(i.isValid()) << "no row for " << path;
    for (QModelIndex up = i.parent(); up.isValid(); up = up.parent()) tree().uiTree->expand(up);
    tree().uiTree->scrollTo(i);
    tree().uiTree->selectionModel()->clearSelection();
    QTest::mouseClick(tree().uiTree->viewport(), Qt::LeftButton, {}, tree().uiTree->visualRect(i).center());
  }

  void run() {
    QTimer ticker;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      longestStall = std::max(longestStall, sinceTick.restart());
    });
    ticker.start(10);

    prefs = std::make_unique<keyfern::ui::Preferences>(QString::fromStdString(L.prefs.string()));
    shell = std::make_unique<keyfern::app::Shell>(*prefs);
    shell->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell->Window()));
    ASSERT_TRUE(WaitFor([&] { return shell->CryptoAppliedCount() >= 1; }));
    ASSERT_TRUE(WaitFor([&] { return !tree().IsLoading() && findRow(tree().uiTree->model(), L.v("legacy.gpg")).isValid(); }));
    ASSERT_TRUE(settle());
    ASSERT_EQ(takeDialog(), "");

    // After the listing: one file goes, one folder turns unreadable.
    ASSERT_EQ(::unlink(L.v("vanished.pq").c_str()), 0);
    struct stat lockedWas{};
    ASSERT_EQ(::stat(L.v("locked").c_str(), &lockedWas), 0);
    ASSERT_EQ(::chmod(L.v("locked").c_str(), 0), 0);

    const std::string pq = "Post-Quantum Hybrid (ML-KEM)";
    const std::string gpg = "Legacy PGP (RSA/Legacy)";
    const std::string large = "file too large (200 MiB, at most 16 MiB can be opened)";
    const Entry entries[] = {
        {"empty age name", "empty.pq", Via::Tree, "PQ File (Locked - Check PQ Pwd)", "the file is empty", ""},
        {"empty legacy name", "empty.gpg", Via::Tree, "Unknown Format", "the file is empty", ""},
        // A header that cannot be read cannot show post-quantum protection either.
        {"age header cut short", "cut-header.pq", Via::Tree, "Unknown Age Recipients (Not Post-Quantum)",
         "malformed age header", ""},
        {"age payload cut short", "truncated.pq", Via::Tree, pq, "failed to authenticate", ""},
        {"age payload bit flipped", "flipped.pq", Via::Tree, pq, "failed to authenticate", ""},
        {"OpenPGP message cut short", "truncated.gpg", Via::Tree, gpg, "read body", ""},
        {"OpenPGP message bit flipped", "flipped.gpg", Via::Tree, gpg, "read body", ""},
        {"OpenPGP content named .pq", "openpgp-inside.pq", Via::Tree, gpg, "", kGpgText},
        {"age content named .gpg", "age-inside.gpg", Via::Tree, pq, "", kAgeText},
        {"200 MiB age file", "huge.pq", Via::Tree, pq, large, ""},
        {"200 MiB contact file", "recipients/huge.txt", Via::Tree, "Identity / Public Key (Plaintext)", large, ""},
        {"name with spaces", "with spaces.pq", Via::Tree, pq, "", kAgeText},
        {"name with a newline", "new\nline.pq", Via::Tree, pq, "", kAgeText},
        {"name that is not UTF-8", kOddName, Via::Tree, pq, "", kAgeText},
        {"symbolic link loop", "loop-a", Via::Tree, std::nullopt, "too many levels of symbolic links", ""},
        {"named pipe", "fifo.pq", Via::Tree, "", "not a regular file", ""},
        {"unreadable file", "unreadable.pq", Via::Tree, "", "permission denied", ""},
        {"file in an unreadable folder", "locked/inner.pq", Via::Tree, std::nullopt, "permission denied", ""},
        {"file gone since the listing", "vanished.pq", Via::Tree, std::nullopt, "no such file or directory", ""},
        {"file gone before the worker", "vanished.pq", Via::Handler, "", "no such file or directory", ""},
    };
    for (const Entry& e : entries) {
      SCOPED_TRACE(e.what);
      // A known state first, so a stale editor cannot pass for the expected one.
      click(L.v("legacy.gpg"));
      ASSERT_TRUE(settle());
      ASSERT_EQ(text(), kGpgText);

      const std::string path = L.v(e.rel);
      if (e.via == Via::Tree) click(path);
      else (void)shell->onFileClick(path);
      ASSERT_TRUE(settle()) << "the evaluation never finished";
      const std::string dialog = takeDialog();
      const std::string error = errorLine();
      std::printf("[ entry    ] %-30s status=\"%s\" error=\"%s\" dialog=\"%s\" text=%zu bytes\n", e.what,
                  status().c_str(), error.c_str(), dialog.c_str(), text().size());
      if (e.message.empty()) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(dialog, "");
      } else {
        EXPECT_NE((error + "\n" + dialog).find(e.message), std::string::npos) << error << " / " << dialog;
      }
      if (e.status) {
        EXPECT_EQ(editor().GetCurrentPath(), path);
        EXPECT_EQ(status(), *e.status);
        EXPECT_EQ(text(), e.text);
      } else {
        // Refused before the editor was involved: it still shows the previous secret.
        EXPECT_EQ(text(), kGpgText);
      }
      EXPECT_FALSE(tree().IsDisabled());
    }

    // A reload meets the unreadable folder: a dialog says so and the listing stays.
    ASSERT_FALSE(tree().ReloadDirectory());
    ASSERT_TRUE(settle());
    ASSERT_TRUE(WaitFor([&] { return !tree().IsLoading(); }));
    const std::string reloadDialog = takeDialog();
    EXPECT_EQ(reloadDialog, "open " + L.v("locked").string() + ": permission denied");
    EXPECT_TRUE(findRow(tree().uiTree->model(), L.v("legacy.gpg")).isValid());
    ASSERT_EQ(::chmod(L.v("locked").c_str(), lockedWas.st_mode & 07777), 0);

    saveIntoReadOnlyVault();

    EXPECT_LT(longestStall, 3000) << "the window stopped answering";
    shell.reset();
  }

  // Saving where nothing may be written: the error is shown and the old version stays.
  void saveIntoReadOnlyVault() {
    SCOPED_TRACE("read-only vault");
    const fs::path mail = L.v("notes/mail.pq");
    click(mail);
    ASSERT_TRUE(settle());
    ASSERT_EQ(text(), kAgeText);
    ASSERT_EQ(::chmod(L.vault.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(L.v("notes").c_str(), 0555), 0);
    editor().uiText->moveCursor(QTextCursor::End);
    editor().uiText->textCursor().insertText("\nchanged");
    QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
    ASSERT_TRUE(settle());
    ASSERT_TRUE(WaitFor([&] { return !errorLine().empty() || OpenMessageBox() != nullptr; }));
    EXPECT_EQ(takeDialog(), "");
    const std::string err = errorLine();
    std::printf("[ entry    ] %-30s error=\"%s\"\n", "save into a read-only vault", err.c_str());
    EXPECT_EQ(err.rfind("Error: create temp: open " + mail.string() + ".tmp.", 0), 0u) << err;
    EXPECT_NE(err.find("permission denied"), std::string::npos) << err;
    // The editor keeps the unsaved text, and the tree stays locked until it is saved or undone.
    EXPECT_TRUE(editor().IsDirty());
    auto ap = keyfern::NewAgeProvider((L.keys / "plain.txt").string(), "");
    ASSERT_TRUE(ap.ok());
    auto now = (*ap)->ReadEncryptedTextFromFile(mail.string(), "");
    EXPECT_TRUE(now.ok()) << now.err.Message();
    EXPECT_EQ(now.value, kAgeText);
    EXPECT_FALSE(fs::exists(L.v(".trash")));
    ASSERT_EQ(::chmod(L.v("notes").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(L.vault.c_str(), 0755), 0);
  }
};

// ---- the parent ----

// Runs this test program again as nobody and waits for it, killing it after the timeout.
int runChildAsNobody(const fs::path& dir, int timeoutSec, bool* timedOut) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  const std::string filter = std::string("--gtest_filter=") + ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                             "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kChildEnv, dir.c_str(), 1);
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", self,
            filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      *timedOut = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(BadInput, HostileEntriesGiveClearMessagesAndChangeNothing) {
  if (const char* d = std::getenv(kChildEnv)) {
    ASSERT_NE(::geteuid(), 0u) << "the checks must not run as root";
    Child child{fs::path(d)};
    child.run();
    return;
  }

  ASSERT_EQ(::geteuid(), 0u) << "the test switches to the user nobody, which needs root";
  ASSERT_TRUE(HaveTool("setpriv"));
  TempDir tmp;
  Layout L(tmp.path());
  CopyKeyrings(tmp, "plain");
  buildVault(L);
  if (::testing::Test::HasFatalFailure()) return;
  {
    keyfern::ui::Preferences prefs(QString::fromStdString(L.prefs.string()));
    prefs.SetString("AgeIdentityPath", QString::fromStdString((L.keys / "plain.txt").string()));
    prefs.SetString("GnuPGPath", QString::fromStdString(L.rings.string()));
    prefs.SetString("LastDirectoryLoaded", QString::fromStdString(L.vault.string()));
  }
  chownAll(tmp.path());
  ASSERT_EQ(::chmod(L.v("unreadable.pq").c_str(), 0), 0);
  // As nobody the folders must be passable; the keys stay owner-only.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);

  const Snapshot before = snapshot(L.vault);
  bool timedOut = false;
  const int rc = runChildAsNobody(tmp.path(), 120, &timedOut);
  EXPECT_FALSE(timedOut) << "the shell hung";
  EXPECT_EQ(rc, 0) << "the unprivileged run failed (its output is above)";

  // The only change is the one the child made itself.
  Snapshot expected = before;
  expected.erase("vanished.pq");
  const Snapshot after = snapshot(L.vault);
  for (const auto& [name, v] : expected) {
    auto it = after.find(name);
    if (it == after.end()) ADD_FAILURE() << "gone: " << name;
    else EXPECT_EQ(it->second, v) << "changed: " << name;
  }
  for (const auto& [name, v] : after)
    if (!expected.count(name)) ADD_FAILURE() << "new: " << name;
}

}  // namespace
