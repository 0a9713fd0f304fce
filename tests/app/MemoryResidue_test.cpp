// SPDX-License-Identifier: GPL-3.0-or-later
// What a locked Keyfern leaves in its memory. The real window runs as the user nobody (an
// ordinary user's locked-memory limit): it unlocks both identities, opens an age secret
// and a legacy one, copies each, and logs out of both, or types an unsaved change into the
// legacy secret and locks (Ctrl+L). At each step the test, as root,
// reads the child's whole writable memory through /proc/PID/mem and looks for every form
// of every secret: the identity passphrase, the GnuPG passphrase, the identity's secret
// key as text and as raw seed, and the lines of both secrets, in UTF-8 and UTF-16.
// While unlocked they must be there (the search works); after the logouts, nowhere.
#include <QClipboard>
#include <QGuiApplication>
#include <QTextCursor>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ShellTestSupport.h"
#include "WipeOnFree.h"
#include "lib/Security.h"
#include "lib/age/Bech32.h"

using namespace keyfern;
using namespace keyfern::test;

namespace {

constexpr const char* kChildEnv = "KEYFERN_RESIDUE_CHILD";  // "<dir>:<write fd>:<read fd>"
constexpr const char* kLockEnv = "KEYFERN_RESIDUE_LOCK";    // set: the child locks instead of logging out
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string randomWord(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyz23456789";
  std::string out(n, 'x');
  std::vector<std::uint8_t> r(n);
  EXPECT_FALSE(keyfern::RandomBytes(r.data(), r.size()));
  for (std::size_t i = 0; i < n; ++i) out[i] = kAlphabet[r[i] % (sizeof kAlphabet - 1)];
  return out;
}

std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

struct Needle {
  std::string name;
  std::string bytes;
};

// Every writable mapping of the process, searched for each needle. Returns, per needle
// found, where (address and mapping).
std::map<std::string, std::string> scan(pid_t pid, const std::vector<Needle>& needles) {
  std::map<std::string, std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0) << std::strerror(errno);
  if (mem < 0) return found;
  std::string line, buf;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar") != std::string::npos) continue;
    buf.resize(hi - lo);
    std::size_t got = 0;
    while (got < buf.size()) {
      const ssize_t n = ::pread(mem, buf.data() + got, buf.size() - got, static_cast<off_t>(lo + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const std::string_view region(buf.data(), got);
    for (const Needle& n : needles) {
      const auto at = region.find(n.bytes);
      if (at != std::string_view::npos && !found.count(n.name)) {
        std::ostringstream where;
        where << std::hex << (lo + at) << " in " << line;
        found[n.name] = where.str();
      }
    }
  }
  ::close(mem);
  return found;
}

// ---- the child: the real window, driven as a user drives it ----

struct MemoryResidue : ShellWorld {
  void typeInto(QWidget* field, const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(field, *c);
  }

  void childRun(const fs::path& dir, int toParent, int fromParent, bool lock) {
    auto step = [&](char what) {
      settle();
      ASSERT_EQ(::write(toParent, &what, 1), 1);
      char ack = 0;
      ASSERT_EQ(::read(fromParent, &ack, 1), 1);
    };
    ASSERT_NE(::geteuid(), 0u) << "the child must not run as root";
    ASSERT_TRUE(keyfern::app::WipeOnFreeActive());
    keyfern::HardenProcess();
    prefs = std::make_unique<ui::Preferences>(QString::fromStdString((dir / "prefs.ini").string()));
    startWithVault();
    if (HasFatalFailure()) return;

    // The identity passphrase comes through a file and is typed key by key.
    {
      char pass[64] = {};
      const int fd = ::open((dir / "pass").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const ssize_t n = ::read(fd, pass, sizeof pass - 1);
      ::close(fd);
      ASSERT_GT(n, 0);
      typeInto(st().pqPasswordEntry, pass);
      explicit_bzero(pass, sizeof pass);
    }
    typeInto(st().gpgPasswordEntry, kFixturePassphrase);
    ASSERT_TRUE(WaitFor([&] { return st().ageUnlockedBinding.Get() && st().gpgAuthBox->isVisible(); }, 20000));

    const fs::path age = dir / "vault" / "notes" / "mail.pq", gpg = dir / "vault" / "legacy.gpg";
    open(age);
    ASSERT_FALSE(text().empty());
    QTest::mouseClick(editor().uiCopyButton, Qt::LeftButton);
    step('a');
    open(gpg);
    ASSERT_FALSE(text().empty());
    QTest::mouseClick(editor().uiCopyButton, Qt::LeftButton);
    step('g');

    if (lock) {
      // An unsaved change to the legacy secret, sealed by the lock.
      char edit[64] = {};
      const int fd = ::open((dir / "edit").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_GT(::read(fd, edit, sizeof edit - 1), 0);
      ::close(fd);
      editor().uiText->moveCursor(QTextCursor::End);
      typeInto(editor().uiText, edit);
      explicit_bzero(edit, sizeof edit);
      ASSERT_TRUE(editor().IsDirty());
      step('e');
      QTest::keyClick(shell->Window(), Qt::Key_L, Qt::ControlModifier);
      ASSERT_TRUE(WaitFor([&] { return shell->IsLocked(); }, 20000));
      settle();
      EXPECT_NE(shell->Sealed(), nullptr);
      EXPECT_EQ(st().ageProvider, nullptr);
      EXPECT_EQ(st().gpgProvider, nullptr);
    } else {
      for (QPushButton* logout : {shell->pqLogoutBtn, shell->gpgLogoutBtn}) {
        const int before = shell->CryptoAppliedCount();
        QTest::mouseClick(logout, Qt::LeftButton);
        ASSERT_TRUE(waitNextApply(before, 20000));
        settle();
      }
    }
    EXPECT_TRUE(text().empty());
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
    step('l');
  }

  void run(bool lock);
};

TEST_F(MemoryResidue, NoSecretIsLeftInMemoryAfterBothLogouts) { run(false); }

TEST_F(MemoryResidue, NoSecretNorUnsavedChangeIsLeftInMemoryAfterALock) { run(true); }

void MemoryResidue::run(bool lock) {
  if (const char* env = std::getenv(kChildEnv)) {
    std::string spec = env;
    const auto c1 = spec.find(':'), c2 = spec.rfind(':');
    childRun(spec.substr(0, c1), std::stoi(spec.substr(c1 + 1, c2 - c1 - 1)), std::stoi(spec.substr(c2 + 1)),
             std::getenv(kLockEnv) != nullptr);
    return;
  }
  ASSERT_EQ(::geteuid(), 0u) << "the test switches to the user nobody, which needs root";
  ASSERT_TRUE(HaveTool("setpriv"));

  // ---- the parent lays out the vault with fresh secrets ----
  TempDir tmp;
  const fs::path d = tmp.path();
  const std::string idPass = randomWord(20);
  const std::string ageLine1 = "age-" + randomWord(24), ageLine2 = "note-" + randomWord(24);
  const std::string gpgLine1 = "gpg-" + randomWord(24);
  const std::string editWord = "edit-" + randomWord(24);
  fs::create_directories(d / "keys");
  fs::create_directories(d / "vault" / "notes");
  const fs::path plainId = d / "plain-identity.txt";
  MakePlainIdentity(plainId);
  const std::string idText = ReadText(plainId);
  const auto keyAt = idText.find("AGE-SECRET-KEY-");
  ASSERT_NE(keyAt, std::string::npos);
  const std::string keyText = idText.substr(keyAt, idText.find('\n', keyAt) - keyAt);
  auto decoded = keyfern::age::Bech32Decode(keyText);
  ASSERT_TRUE(decoded.ok()) << decoded.err.Message();
  const std::string seed(reinterpret_cast<const char*>(decoded->data.data()), decoded->data.size());
  ProtectIdentity(plainId, d / "keys" / "id.age", idPass);
  const fs::path rings = CopyKeyrings(tmp, "protected");
  {
    auto ap = NewAgeProvider(plainId.string(), "");
    ASSERT_TRUE(ap.ok()) << ap.err.Message();
    ASSERT_FALSE((*ap)->WriteEncryptedTextToFilePath((d / "vault" / "notes" / "mail.pq").string(),
                                                     ageLine1 + "\n" + ageLine2, {}));
    auto gp = NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
    ASSERT_TRUE(gp.ok()) << gp.err.Message();
    ASSERT_FALSE((*gp)->WriteEncryptedTextToFilePath((d / "vault" / "legacy.gpg").string(), gpgLine1, {}));
  }
  fs::remove(plainId);
  WriteFile(d / "pass", idPass);
  WriteFile(d / "edit", editWord);
  {
    ui::Preferences p(QString::fromStdString((d / "prefs.ini").string()));
    p.SetString("AgeIdentityPath", QString::fromStdString((d / "keys" / "id.age").string()));
    p.SetString("GnuPGPath", QString::fromStdString(rings.string()));
    p.SetString("LastDirectoryLoaded", QString::fromStdString((d / "vault").string()));
  }
  for (auto it = fs::recursive_directory_iterator(d); it != fs::recursive_directory_iterator(); ++it)
    ASSERT_EQ(::lchown(it->path().c_str(), kNobody, kNogroup), 0) << it->path();
  ASSERT_EQ(::lchown(d.c_str(), kNobody, kNogroup), 0);

  std::vector<Needle> needles;
  auto both = [&](const std::string& name, const std::string& s) {
    needles.push_back({name + " (UTF-8)", s});
    needles.push_back({name + " (UTF-16)", utf16(s)});
  };
  both("identity passphrase", idPass);
  both("GnuPG passphrase", kFixturePassphrase);
  both("identity key text", keyText);
  both("identity key text, lower case", [&] {
    std::string l = keyText;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  }());
  needles.push_back({"identity seed", seed});
  both("age secret, line 1", ageLine1);
  both("age secret, line 2", ageLine2);
  both("legacy secret", gpgLine1);
  if (lock) both("unsaved change", editWord);
  auto anyForm = [](const std::map<std::string, std::string>& found, const std::string& name) {
    return found.count(name + " (UTF-8)") || found.count(name + " (UTF-16)") || found.count(name);
  };

  // ---- the child, as nobody, with the default locked-memory limit ----
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = 0;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    const std::string spec = d.string() + ":" + std::to_string(up[1]) + ":" + std::to_string(down[0]);
    ::setenv(kChildEnv, spec.c_str(), 1);
    if (lock) ::setenv(kLockEnv, "1", 1);
    struct rlimit lim{8 << 20, 8 << 20};
    ::setrlimit(RLIMIT_MEMLOCK, &lim);
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", self,
            filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(up[1]);
  ::close(down[0]);
  // The child is killed if it stops answering.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 2400 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!finished) ::kill(pid, SIGKILL);
  });

  std::map<char, std::map<std::string, std::string>> seen;
  char what = 0;
  while (::read(up[0], &what, 1) == 1) {
    seen[what] = scan(pid, needles);
    ASSERT_EQ(::write(down[1], "k", 1), 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  finished = true;
  watchdog.join();
  ::close(up[0]);
  ::close(down[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged run failed (its output is above)";
  ASSERT_EQ(seen.size(), lock ? 4u : 3u);

  for (const auto& [step, found] : seen)
    for (const auto& [name, where] : found) std::printf("[ residue  ] %c %s at %s\n", step, name.c_str(), where.c_str());
  // The control: while unlocked the search finds what is in use.
  for (const char* name : {"identity passphrase", "GnuPG passphrase", "identity seed", "age secret, line 1",
                           "age secret, line 2"})
    EXPECT_TRUE(anyForm(seen['a'], name)) << name << " not found while the age secret is open";
  EXPECT_TRUE(anyForm(seen['g'], "legacy secret")) << "the legacy secret not found while it is open";
  if (lock) {
    EXPECT_TRUE(anyForm(seen['e'], "unsaved change")) << "the unsaved change not found before the lock";
  }

  // After both logouts, or the lock: nothing, in any form.
  for (const auto& [name, where] : seen['l'])
    ADD_FAILURE() << name << " left after " << (lock ? "the lock" : "both logouts") << ", at " << where;
}

}  // namespace
