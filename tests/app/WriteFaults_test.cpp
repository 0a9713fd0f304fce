// SPDX-License-Identifier: GPL-3.0-or-later
// Faults while the vault is written: a saving process killed at random moments, and a
// file system that runs full during a save, a migration and a revocation. Whatever
// happens, the secret stays readable as its old or its new version, the trash holds only
// whole items, and no temporary file outlives the next vault load.
#include <QTextCursor>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "ShellTestSupport.h"
#include "lib/AccessControl.h"
#include "lib/FileOps.h"
#include "lib/Migration.h"

using namespace keyfern::test;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isTempName(const std::string& name) {
  const auto at = name.rfind(".tmp.");
  if (at == std::string::npos || at + 5 == name.size()) return false;
  return name.find_first_not_of("0123456789", at + 5) == std::string::npos;
}

// Every name below root that looks like the leftover of an atomic write.
std::vector<std::string> tempFiles(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (isTempName(it->path().filename().string())) out.push_back(it->path().string());
  return out;
}

// ---- a saving process killed at random moments ----

struct SaveCrash : ShellWorld {};

TEST_F(SaveCrash, KilledAtAnyMomentLeavesOldOrNewAndOnlyWholeTrashItems) {
  // Two versions of different lengths, so a mixture could not pass for either.
  const std::string A = "first-password\n" + std::string(6000, 'a');
  const std::string B = "second-password\n" + std::string(9000, 'b');
  const fs::path secret = vault / "secret.pq";
  {
    auto ap = keyfern::NewAgeProvider(plainIdentity.string(), "");
    ASSERT_TRUE(ap.ok());
    ASSERT_FALSE((*ap)->WriteEncryptedTextToFilePath(secret.string(), A, {}));
  }
  setPref("AgeIdentityPath", plainIdentity.string());
  setPref("LastDirectoryLoaded", vault.string());
  startWithVault();
  settle();
  keyfern::ProviderPtr ap;
  {
    std::shared_lock lock(st().mu);
    ap = st().ageProvider;
  }
  ASSERT_TRUE(ap);
  const keyfern::Bytes a = keyfern::ToBytes(A), b = keyfern::ToBytes(B);

  auto decrypt = [&](const fs::path& p) {
    auto t = ap->ReadEncryptedTextFromFile(p.string(), "");
    return t.ok() ? t.value : "<" + t.err.Message() + ">";
  };

  std::mt19937 rng(20261215);
  // A save takes three flushes to the device (sidecar, trash copy, new version): tens of ms.
  std::uniform_int_distribution<int> delayUs(0, 150000);
  std::set<std::string> checked;
  bool sawA = false, sawB = false;
  int orphanSidecars = 0, tempLeftovers = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The saver is this process forked, with the shell and its offscreen application; it
    // saves through the shell's own commit step until it is killed.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned i = 0;; ++i) {
        shell->commitSave(secret.string(), (i & 1) ? a : b, {}, ap, [](const std::string&, const keyfern::Error& e) {
          if (e) {
            std::fprintf(stderr, "save failed: %s\n", e.Message().c_str());
            ::_exit(3);
          }
        });
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself";

    const std::string now = decrypt(secret);
    ASSERT_TRUE(now == A || now == B) << now.substr(0, 200);
    (now == A ? sawA : sawB) = true;

    // Every new item in the trash is a whole earlier version with its sidecar.
    if (!fs::exists(vault / ".trash")) continue;
    for (const auto& e : fs::directory_iterator(vault / ".trash")) {
      const std::string name = e.path().filename().string();
      if (checked.count(name)) continue;
      if (isTempName(name)) continue;  // an interrupted copy; the next load removes it
      if (e.path().extension() == ".json") {
        if (!fs::exists(e.path().parent_path() / e.path().stem())) continue;  // judged with its item
        checked.insert(name);
        continue;
      }
      checked.insert(name);
      const std::string old = decrypt(e.path());
      EXPECT_TRUE(old == A || old == B) << name << ": " << old.substr(0, 200);
      auto meta = keyfern::UnmarshalTrashMetadata(ReadText(e.path().string() + ".json"));
      ASSERT_TRUE(meta.ok()) << name << ": " << meta.err.Message();
      EXPECT_EQ(meta->OriginalPath, fs::relative(secret, vault).string());
    }
  }
  EXPECT_TRUE(sawA && sawB) << "the saver made no progress between the kills";

  // What the next load of the vault does: leftovers of interrupted writes go.
  tempLeftovers = static_cast<int>(tempFiles(vault).size());
  ASSERT_FALSE(tree().ReloadDirectory());
  ASSERT_TRUE(WaitFor([&] { return !tree().IsLoading(); }, 20000));
  settle();
  EXPECT_TRUE(tempFiles(vault).empty());
  // A sidecar whose item never arrived describes nothing; it is harmless but counted.
  for (const auto& e : fs::directory_iterator(vault / ".trash"))
    if (e.path().extension() == ".json" && !fs::exists(e.path().parent_path() / e.path().stem())) ++orphanSidecars;
  RecordProperty("trash_items", static_cast<int>(checked.size()));
  RecordProperty("temp_leftovers", tempLeftovers);
  RecordProperty("orphan_sidecars", orphanSidecars);
  EXPECT_GT(checked.size(), 50u);
  std::printf("trash items checked: %zu, temp leftovers removed: %d, orphan sidecars: %d\n", checked.size(),
              tempLeftovers, orphanSidecars);
}

// ---- a full file system ----

// A small tmpfs as the vault's file system; the keys stay outside it.
struct FullDisk : ShellWorld {
  fs::path mnt = dir / "mnt";
  bool mounted = false;

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "mounting the small file system needs root";
    fs::create_directories(mnt);
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    mounted = true;
    vault = mnt / "vault";
    agePath = vault / "notes" / "mail.pq";
    gpgPath = vault / "legacy.gpg";
    ShellWorld::SetUp();
  }
  void TearDown() override {
    ShellWorld::TearDown();
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
  }
  // A fresh, empty file system holding only the vault's contact, as after SetUp.
  void remount() {
    while (QMessageBox* box = OpenMessageBox()) box->done(QMessageBox::No);
    shell.reset();
    ASSERT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    fs::create_directories(vault / "recipients");
    WriteFile(vault / "recipients" / "bob.txt", contactRecipient + "\n");
  }

  // Fills the file system with one-page files, then gives back `pages` of them.
  void fill(int pages) {
    fs::create_directories(mnt / "filler");
    std::vector<fs::path> files;
    const std::string page(4096, 'f');
    for (int i = 0;; ++i) {
      const fs::path p = mnt / "filler" / std::to_string(i);
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) break;
      const ssize_t n = ::write(fd, page.data(), page.size());
      ::close(fd);
      if (n != static_cast<ssize_t>(page.size())) {
        ::unlink(p.c_str());
        break;
      }
      files.push_back(p);
    }
    ASSERT_GE(files.size(), static_cast<std::size_t>(pages));
    for (int k = 0; k < pages; ++k) {
      ::unlink(files.back().c_str());
      files.pop_back();
    }
  }

  std::shared_ptr<keyfern::Provider> ageProvider() {
    auto ap = keyfern::NewAgeProvider(plainIdentity.string(), "");
    EXPECT_TRUE(ap.ok()) << ap.err.Message();
    (*ap)->SetVaultRoot(vault.string());
    return *ap;
  }
  std::shared_ptr<keyfern::Provider> gpgProvider() {
    auto gp = keyfern::NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
    EXPECT_TRUE(gp.ok()) << gp.err.Message();
    return *gp;
  }
  std::vector<std::string> trashItems() {
    std::vector<std::string> out;
    if (fs::exists(vault / ".trash"))
      for (const auto& e : fs::directory_iterator(vault / ".trash")) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(FullDisk, SaveShowsTheErrorAndKeepsThePreviousVersionInPlace) {
  struct Case {
    const char* what;
    int freePages;
  };
  // With no room at all even the trash copy fails; with two pages the sidecar and the
  // copy fit, and only the new version does not.
  for (const Case c : {Case{"no room at all", 0}, Case{"room for the trash copy only", 2}}) {
    SCOPED_TRACE(c.what);
    if (shell) remount();
    makeVault();
    startWithVault();
    open(agePath);
    ASSERT_EQ(text(), ageText);
    const auto before = ReadBytes(agePath);
    fill(c.freePages);

    editor().uiText->moveCursor(QTextCursor::End);
    editor().uiText->textCursor().insertText(QString(20000, QLatin1Char('n')));
    QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return !errorLine().empty(); }));
    EXPECT_EQ(OpenMessageBox(), nullptr) << "a success notice for a failed save";
    EXPECT_NE(errorLine().find("no space left on device"), std::string::npos) << errorLine();
    EXPECT_EQ(errorLine().rfind("Error: write: write " + agePath.string() + ".tmp.", 0), 0u) << errorLine();
    EXPECT_TRUE(editor().IsDirty());

    EXPECT_EQ(ReadBytes(agePath), before);
    auto ap = ageProvider();
    auto now = ap->ReadEncryptedTextFromFile(agePath.string(), "");
    EXPECT_TRUE(now.ok()) << now.err.Message();
    EXPECT_EQ(now.value, ageText);
    EXPECT_TRUE(trashItems().empty()) << trashItems().front();
    EXPECT_TRUE(tempFiles(mnt).empty()) << tempFiles(mnt).front();
  }
}

TEST_F(FullDisk, MigrationReturnsTheErrorAndKeepsTheLegacyFile) {
  makeVault();
  auto ap = ageProvider();
  auto gp = gpgProvider();
  const auto before = ReadBytes(gpgPath);
  fill(0);

  auto one = keyfern::MigrateFile(gpgPath.string(), gp, ap, "");
  ASSERT_TRUE(one.err);
  EXPECT_EQ(one.err.Message().rfind("encryption failed: write: write " + (vault / "legacy.pq").string() + ".tmp.", 0), 0u)
      << one.err.Message();
  EXPECT_NE(one.err.Message().find("no space left on device"), std::string::npos);

  const keyfern::Error all = keyfern::MigrateVault(vault.string(), gp, ap, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all.Message().rfind("error migrating " + gpgPath.string() + ": encryption failed: ", 0), 0u) << all.Message();

  EXPECT_EQ(ReadBytes(gpgPath), before);
  auto plain = gp->ReadEncryptedTextFromFile(gpgPath.string(), "");
  EXPECT_TRUE(plain.ok()) << plain.err.Message();
  EXPECT_EQ(plain.value, gpgText);
  EXPECT_FALSE(fs::exists(vault / "legacy.pq"));
  EXPECT_TRUE(tempFiles(mnt).empty()) << tempFiles(mnt).front();
}

// The address book's revocation: the file re-encrypted to its other recipients through
// the provider's atomic write.
TEST_F(FullDisk, RevocationReturnsTheErrorAndKeepsTheFileAsItWas) {
  makeVault();
  auto ap = ageProvider();
  const fs::path shared = vault / "shared.pq";
  ASSERT_FALSE(ap->WriteEncryptedTextToFilePath(shared.string(), ageText, {lower(myRecipient), lower(contactRecipient)}));
  const auto before = ReadBytes(shared);
  fill(0);

  const keyfern::RevokeResult r = keyfern::RevokeAccess(*ap, shared.string(), "", contactRecipient, false);
  EXPECT_EQ(r.Outcome, keyfern::RevokeOutcome::Failed);
  EXPECT_TRUE(r.Err.IsErrno(ENOSPC)) << r.Err.Message();

  EXPECT_EQ(ReadBytes(shared), before);
  auto after = ap->GetFileMetadata(shared.string());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->RecipientFingerprints.size(), 2u);
  auto still = ap->ReadEncryptedTextFromFile(shared.string(), "");
  EXPECT_TRUE(still.ok()) << still.err.Message();
  EXPECT_EQ(still.value, ageText);
  EXPECT_TRUE(tempFiles(mnt).empty()) << tempFiles(mnt).front();
}

}  // namespace
