// SPDX-License-Identifier: GPL-3.0-or-later
// Migration and audit on real vaults: legacy files made with the fixture keyrings,
// an age identity made by the provider, real files in temporary folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <grp.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "AgeProvider.h"
#include "GPGProvider.h"
#include "Migration.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace keyfern;
using keyfern::test::ReadText;
using keyfern::test::TempDir;
using keyfern::test::WriteFile;

namespace {

const char* kPassword = "fixture-passphrase";

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "keys");
    for (const char* ring : {"secring.gpg", "pubring.gpg"}) {
      fs::copy_file(keyfern::test::FixturesDir() / "gpg" / "protected" / ring, tmp / "keys" / ring);
      fs::permissions(tmp / "keys" / ring, fs::perms::owner_read | fs::perms::owner_write);
    }
    auto g = NewGPGProvider((tmp / "keys/secring.gpg").string(), (tmp / "keys/pubring.gpg").string());
    ASSERT_TRUE(g.ok()) << g.err.Message();
    gpg = g.value;

    ASSERT_FALSE(GeneratePQIdentity((tmp / "id.txt").string(), ""));
    auto a = NewAgeProvider((tmp / "id.txt").string(), "");
    ASSERT_TRUE(a.ok()) << a.err.Message();
    age = a.value;

    vault = tmp / "vault";
    fs::create_directories(vault);
  }

  // A legacy file encrypted to the keyring's own key.
  void legacy(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    ASSERT_FALSE(gpg->WriteEncryptedTextToFile(p.string(), text));
  }
  std::string openAge(const fs::path& p) {
    auto r = age->ReadEncryptedTextFromFile(p.string(), "");
    EXPECT_TRUE(r.ok()) << p << ": " << r.err.Message();
    return r.value;
  }

  TempDir tmp;
  fs::path vault;
  std::shared_ptr<GPGProvider> gpg;
  std::shared_ptr<AgeProvider> age;
};

TEST_F(MigrationTest, SingleFilesTakeTheirNewNames) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {{"note.gpg", "note.pq"}, {"note", "note.pq"}, {"misnamed.pq", "misnamed.pq.migrated.pq"},
               {"dir.v2/archive", "dir.v2/archive.pq"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = vault / c.name;
    legacy(src, std::string("secret of ") + c.name);
    auto r = MigrateFile(src.string(), gpg, age, kPassword);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    EXPECT_EQ(r.value, (vault / c.expected).string());
    EXPECT_EQ(openAge(r.value), std::string("secret of ") + c.name);
    if (r.value != src.string()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(src)));
    }
    EXPECT_EQ(fs::status(r.value).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(MigrationTest, RefusalsChangeNothing) {
  const fs::path note = vault / "note.gpg";
  legacy(note, "hunter2");
  const std::string before = ReadText(note);

  auto wrong = MigrateFile(note.string(), gpg, age, "not the passphrase");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.err.Message(), "decryption failed: incorrect password for secret keys");

  const fs::path ageFile = vault / "current.gpg";
  ASSERT_FALSE(age->WriteEncryptedTextToFile(ageFile.string(), "already age"));
  auto notLegacy = MigrateFile(ageFile.string(), gpg, age, kPassword);
  EXPECT_EQ(notLegacy.err.Message(), "file content is not a legacy GPG file: " + ageFile.string());

  EXPECT_EQ(MigrateFile(note.string(), nullptr, age, kPassword).err.Message(),
            "migration requires both source and destination providers");
  EXPECT_EQ(MigrateVault(vault.string(), gpg, nullptr, kPassword).Message(),
            "migration requires both source and destination providers");

  fs::create_directories(vault / "folder.gpg");
  EXPECT_EQ(MigrateFile((vault / "folder.gpg").string(), gpg, age, kPassword).err.Message(),
            "security violation: cannot migrate non-regular file " + (vault / "folder.gpg").string());

  auto missing = MigrateFile((vault / "gone.gpg").string(), gpg, age, kPassword);
  EXPECT_EQ(missing.err.Message(), "decryption failed: lstat " + (vault / "gone.gpg").string() +
                                       ": no such file or directory");

  EXPECT_EQ(ReadText(note), before);
  EXPECT_FALSE(fs::exists(vault / "note.pq"));
  EXPECT_FALSE(fs::exists(vault / "current.pq"));
}

TEST_F(MigrationTest, MixedOwnIdentitiesAreRefusedAndTheLegacyFileStays) {
  std::string keygen;
  ASSERT_TRUE(keyfern::test::HaveTool("age-keygen")) << "age-keygen is required";
  ASSERT_EQ(keyfern::test::Run("age-keygen 2>/dev/null", &keygen), 0);
  WriteFile(tmp / "mixed.txt", ReadText(tmp / "id.txt") + keygen);
  auto mixed = NewAgeProvider((tmp / "mixed.txt").string(), "");
  ASSERT_TRUE(mixed.ok()) << mixed.err.Message();

  const fs::path note = vault / "note.gpg";
  legacy(note, "keep me");
  const std::string before = ReadText(note);
  auto r = MigrateFile(note.string(), gpg, mixed.value, kPassword);
  EXPECT_EQ(r.err.Message(), "encryption failed: cannot mix Post-Quantum and Classical recipients");
  EXPECT_EQ(ReadText(note), before);
  EXPECT_FALSE(fs::exists(vault / "note.pq"));
}

TEST_F(MigrationTest, SymbolicLinkIsReplacedAndItsTargetKept) {
  const fs::path target = tmp / "outside" / "real.gpg";
  legacy(target, "linked secret");
  const std::string before = ReadText(target);
  fs::create_symlink(target, vault / "link.gpg");

  auto r = MigrateFile((vault / "link.gpg").string(), gpg, age, kPassword);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(openAge(vault / "link.pq"), "linked secret");
  EXPECT_FALSE(fs::exists(fs::symlink_status(vault / "link.gpg")));
  EXPECT_EQ(ReadText(target), before);
}

TEST_F(MigrationTest, VaultWalkMigratesVisibleLegacyFilesAndTrashesCollisions) {
  legacy(vault / "a.gpg", "a");
  legacy(vault / "sub" / "deeper" / "b.gpg", "b");
  legacy(vault / ".hidden" / "c.gpg", "c");
  legacy(vault / ".trash" / "d.20240101_000000.gpg", "d");
  legacy(vault / ".e.gpg", "e");
  WriteFile(vault / "recipients" / "bob.txt", "age1qqq");
  WriteFile(vault / "plain.txt", "not a secret file");
  ASSERT_FALSE(age->WriteEncryptedTextToFile((vault / "a.pq").string(), "older a.pq"));

  ASSERT_FALSE(MigrateVault(vault.string(), gpg, age, kPassword));

  EXPECT_EQ(openAge(vault / "a.pq"), "a");
  EXPECT_EQ(openAge(vault / "sub" / "deeper" / "b.pq"), "b");
  EXPECT_FALSE(fs::exists(vault / "a.gpg"));
  EXPECT_FALSE(fs::exists(vault / "sub" / "deeper" / "b.gpg"));
  for (const char* untouched : {".hidden/c.gpg", ".trash/d.20240101_000000.gpg", ".e.gpg", "plain.txt",
                                "recipients/bob.txt"}) {
    EXPECT_TRUE(fs::exists(vault / untouched)) << untouched;
  }
  EXPECT_FALSE(fs::exists(vault / ".hidden" / "c.pq"));

  // The age file that stood in the way is in the trash, not destroyed.
  int trashedPq = 0;
  for (const auto& e : fs::directory_iterator(vault / ".trash")) {
    const std::string n = e.path().filename().string();
    if (n.rfind("a.", 0) == 0 && e.path().extension() == ".pq") {
      ++trashedPq;
      EXPECT_EQ(openAge(e.path()), "older a.pq");
      EXPECT_TRUE(fs::exists(e.path().string() + ".json"));
    }
  }
  EXPECT_EQ(trashedPq, 1);
}

// A link to a named pipe would block whoever opens it for reading; the batch passes over
// it and the single migration refuses it, both at once. A reader stuck on the pipe is
// released by opening its other end, so a hang fails the test instead of stalling it.
TEST_F(MigrationTest, ALinkToANamedPipeNeitherHangsNorMigrates) {
  legacy(vault / "note.gpg", "kept");
  const fs::path pipe = tmp / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink(pipe, vault / "pipe.gpg");
  std::atomic<bool> done{false};
  Result<std::string> one;
  Error walked;
  std::thread worker([&] {
    one = MigrateFile((vault / "pipe.gpg").string(), gpg, age, kPassword);
    walked = MigrateVault(vault.string(), gpg, age, kPassword);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool finished = done;
  while (!done) {
    const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  worker.join();
  ASSERT_TRUE(finished) << "stuck on the pipe";
  EXPECT_EQ(one.err.Message(), "decryption failed: open " + (vault / "pipe.gpg").string() + ": not a regular file");
  EXPECT_FALSE(walked) << walked.Message();
  EXPECT_EQ(openAge(vault / "note.pq"), "kept");
  EXPECT_TRUE(fs::is_symlink(vault / "pipe.gpg"));
}

TEST_F(MigrationTest, VaultWalkStopsAtTheFirstFailure) {
  legacy(vault / "a.gpg", "a");
  legacy(vault / "b.gpg", "b");
  Error e = MigrateVault(vault.string(), gpg, age, "wrong");
  EXPECT_EQ(e.Message(), "error migrating " + (vault / "a.gpg").string() +
                             ": decryption failed: incorrect password for secret keys");
  EXPECT_TRUE(fs::exists(vault / "a.gpg"));
  EXPECT_TRUE(fs::exists(vault / "b.gpg"));
  EXPECT_FALSE(fs::exists(vault / "a.pq"));
}

TEST_F(MigrationTest, VaultWalkKeepsEveryVersionOfFilesWhoseNewNamesMeet) {
  // "b", "b.gpg" and the misnamed "b.pq" all want b.pq; other folders keep the workers busy.
  for (int i = 0; i < 6; ++i) legacy(vault / ("f" + std::to_string(i)) / "x.gpg", "x" + std::to_string(i));
  legacy(vault / "b", "from b");
  legacy(vault / "b.gpg", "from b.gpg");
  legacy(vault / "b.pq", "from legacy b.pq");

  ASSERT_FALSE(MigrateVault(vault.string(), gpg, age, kPassword));

  // Walk order: b, then b.gpg; each earlier holder of b.pq went to the trash.
  EXPECT_EQ(openAge(vault / "b.pq"), "from b.gpg");
  EXPECT_FALSE(fs::exists(vault / "b"));
  EXPECT_FALSE(fs::exists(vault / "b.gpg"));
  std::multiset<std::string> trashed;
  for (const auto& e : fs::directory_iterator(vault / ".trash")) {
    if (e.path().extension() == ".json") continue;
    auto asAge = age->ReadEncryptedTextFromFile(e.path().string(), "");
    auto asGpg = gpg->ReadEncryptedTextFromFile(e.path().string(), kPassword);
    trashed.insert(asAge.ok() ? asAge.value : asGpg.value);
  }
  EXPECT_EQ(trashed, (std::multiset<std::string>{"from b", "from legacy b.pq"}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(openAge(vault / ("f" + std::to_string(i)) / "x.pq"), "x" + std::to_string(i));
}

TEST_F(MigrationTest, VaultWalkReportsTheFirstFailureAfterMigratingEverythingBefore) {
  for (int i = 0; i < 5; ++i) legacy(vault / ("a" + std::to_string(i)) / "s.gpg", "a");
  WriteFile(vault / "m" / "broken.gpg", std::string("\x85\x01\x0c") + std::string(40, 'x'));
  legacy(vault / "n.gpg", "n");
  for (int i = 0; i < 5; ++i) legacy(vault / ("z" + std::to_string(i)) / "s.gpg", "z");

  Error e = MigrateVault(vault.string(), gpg, age, kPassword);
  EXPECT_EQ(e.Message().rfind("error migrating " + (vault / "m" / "broken.gpg").string() +
                                  ": decryption failed: read message: ",
                              0),
            0u)
      << e.Message();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(openAge(vault / ("a" + std::to_string(i)) / "s.pq"), "a");
  EXPECT_TRUE(fs::exists(vault / "m" / "broken.gpg"));
  EXPECT_FALSE(fs::exists(vault / "m" / "broken.pq"));
  // Files after it are either migrated or untouched, never half done.
  for (const char* rest : {"n", "z0/s", "z1/s", "z2/s", "z3/s", "z4/s"}) {
    const bool migrated = fs::exists(vault / (std::string(rest) + ".pq"));
    EXPECT_NE(migrated, fs::exists(vault / (std::string(rest) + ".gpg"))) << rest;
  }
}

TEST_F(MigrationTest, VaultWalkReportsItsCountsAndTheTrashedNames) {
  legacy(vault / "a.gpg", "a");
  legacy(vault / "sub" / "b.gpg", "b");
  WriteFile(vault / "m" / "broken.gpg", std::string("\x85\x01\x0c") + std::string(40, 'x'));
  ASSERT_FALSE(age->WriteEncryptedTextToFile((vault / "a.pq").string(), "older a.pq"));

  Progress progress;
  VaultMigrationReport report;
  const Error e = MigrateVault(vault.string(), gpg, age, kPassword, &progress, &report);
  ASSERT_TRUE(e);
  // The broken file stops the upgrade; sub/b.gpg, after it in walk order, may have been under
  // way already. The count says what happened on disk.
  EXPECT_EQ(report.found, 3u);
  EXPECT_EQ(openAge(vault / "a.pq"), "a");
  EXPECT_EQ(report.migrated, fs::exists(vault / "sub" / "b.pq") ? 2u : 1u);
  EXPECT_EQ(report.trashed, std::vector<std::string>{(vault / "a.pq").string()});
  EXPECT_FALSE(report.cancelled);
  EXPECT_EQ(progress.Total(), 3u);
  EXPECT_GE(progress.Done(), 2u);
}

TEST_F(MigrationTest, VaultWalkCancelledBeforeItStartsChangesNothing) {
  legacy(vault / "a.gpg", "a");
  legacy(vault / "b.gpg", "b");
  Progress progress;
  progress.Cancel();
  VaultMigrationReport report;
  EXPECT_FALSE(MigrateVault(vault.string(), gpg, age, kPassword, &progress, &report));
  EXPECT_TRUE(report.cancelled);
  EXPECT_EQ(report.migrated, 0u);
  EXPECT_TRUE(fs::exists(vault / "a.gpg"));
  EXPECT_TRUE(fs::exists(vault / "b.gpg"));
  EXPECT_FALSE(fs::exists(vault / "a.pq"));
}

TEST_F(MigrationTest, AuditCountsScoresAndRecommends) {
  struct Case {
    std::vector<std::string> legacyFiles, ageFiles, otherFiles;
    int64_t total, pq, gpgCount, unknown, score;
    std::string recommendation;
  } cases[] = {
      {{}, {}, {}, 0, 0, 0, 0, 100, "Your vault is fully protected by Post-Quantum encryption."},
      {{"x.gpg"}, {"y.pq"}, {"z.txt"}, 3, 1, 1, 1, 33, "Upgrade 1 legacy files to Post-Quantum encryption."},
      {{}, {"a.pq", "b/c.pq"}, {"notes.txt"}, 3, 2, 0, 1, 66, "Review unrecognized files in your vault directory."},
      {{}, {"a.pq"}, {}, 1, 1, 0, 0, 100, "Your vault is fully protected by Post-Quantum encryption."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const fs::path root = tmp / ("audit" + std::to_string(n++));
    fs::create_directories(root / ".trash");
    for (const auto& f : c.legacyFiles) legacy(root / f, "x");
    for (const auto& f : c.ageFiles) {
      fs::create_directories((root / f).parent_path());
      ASSERT_FALSE(age->WriteEncryptedTextToFile((root / f).string(), "x"));
    }
    for (const auto& f : c.otherFiles) WriteFile(root / f, "plain");
    legacy(root / ".trash" / "old.gpg", "trashed");  // never counted
    legacy(root / ".hidden.gpg", "hidden");          // never counted
    fs::create_symlink(root / ".trash" / "old.gpg", root / "link.gpg");  // links are not counted

    auto r = AuditVault(root.string(), gpg, age);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    EXPECT_EQ(r->TotalFiles, c.total);
    EXPECT_EQ(r->PQFiles, c.pq);
    EXPECT_EQ(r->GPGFiles, c.gpgCount);
    EXPECT_EQ(r->UnknownFiles, c.unknown);
    EXPECT_EQ(r->SecurityScore, c.score);
    EXPECT_EQ(r->Recommendation, c.recommendation);
  }
}

TEST_F(MigrationTest, AuditFallsBackToExtensionsWithoutProvidersOrReadableBytes) {
  WriteFile(vault / "a.GPG", "");
  WriteFile(vault / "b.pq", "not really age");
  WriteFile(vault / "c.txt", "");
  auto r = AuditVault(vault.string(), nullptr, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->PQFiles, 1);
  EXPECT_EQ(r->GPGFiles, 1);
  EXPECT_EQ(r->UnknownFiles, 1);
  EXPECT_EQ(r->SecurityScore, 33);
}

// Root ignores permission bits, so the audit of unreadable files runs in a child
// that has dropped to nobody.
TEST_F(MigrationTest, AuditCountsUnreadableFilesByExtension) {
  const fs::path root = tmp / "world";
  fs::create_directories(root);
  legacy(root / "x.gpg", "x");
  WriteFile(root / "x.txt", "plain");
  ASSERT_FALSE(age->WriteEncryptedTextToFile((root / "y.pq").string(), "y"));
  fs::permissions(tmp.path(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root / "x.gpg", fs::perms::none);
  fs::permissions(root / "x.txt", fs::perms::none);
  fs::permissions(root / "y.pq", fs::perms::owner_read | fs::perms::others_read);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    if (access((root / "x.gpg").c_str(), R_OK) == 0) _exit(4);  // must really be unreadable
    auto r = AuditVault(root.string(), gpg, age);
    int64_t out[5] = {r->TotalFiles, r->PQFiles, r->GPGFiles, r->UnknownFiles, r.err ? 1 : 0};
    (void)!write(fds[1], out, sizeof out);
    _exit(0);
  }
  close(fds[1]);
  int64_t got[5] = {};
  ASSERT_EQ(read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(got[0], 3);
  EXPECT_EQ(got[1], 1);  // y.pq, readable and recognised
  EXPECT_EQ(got[2], 1);  // x.gpg, by its extension
  EXPECT_EQ(got[3], 1);  // x.txt
  EXPECT_EQ(got[4], 0);
}

TEST_F(MigrationTest, AuditOfAMissingRootReportsTheStatusError) {
  const fs::path missing = tmp / "nowhere";
  auto r = AuditVault(missing.string(), gpg, age);
  EXPECT_EQ(r.err.Message(), "lstat " + missing.string() + ": no such file or directory");
  EXPECT_EQ(r->TotalFiles, 0);
  EXPECT_EQ(r->SecurityScore, 100);
  EXPECT_EQ(r->Recommendation, "Your vault is fully protected by Post-Quantum encryption.");
}

}  // namespace
