// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "FileOps.h"
#include "TestSupport.h"

using namespace keyfern;
using keyfern::test::ReadText;
using keyfern::test::TempDir;
using keyfern::test::WriteFile;
namespace fs = std::filesystem;

namespace {

unsigned modeOf(const fs::path& p) {
  struct stat st{};
  if (lstat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

std::vector<std::string> listNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs fn in a forked child and returns what it wrote to the pipe; the child's
// exit status goes to *status.
template <typename F>
std::string inChild(F fn, int* status = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = fn();
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (status) *status = st;
  return out;
}

}  // namespace

// ---- WriteAtomic ----

TEST(WriteAtomic, CreatesAndReplacesWithOwnerOnlyMode) {
  TempDir d;
  const fs::path target = d / "note.pq";
  ASSERT_FALSE(WriteAtomic(target, ToBytes("first")));
  EXPECT_EQ(ReadText(target), "first");
  EXPECT_EQ(modeOf(target), 0600u);

  // An existing file with looser permissions ends up 0600 as well.
  fs::permissions(target, fs::perms(0644));
  const mode_t old = umask(0);
  Error e = WriteAtomic(target, ToBytes("second"));
  umask(old);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(ReadText(target), "second");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(listNames(d.path()), std::vector<std::string>{"note.pq"});
}

TEST(WriteAtomic, EmptyDataAndRelativePath) {
  TempDir d;
  const fs::path cwd = fs::current_path();
  fs::current_path(d.path());
  Error e = WriteAtomic("rel.txt", {});
  fs::current_path(cwd);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(fs::file_size(d / "rel.txt"), 0u);
  EXPECT_EQ(listNames(d.path()), std::vector<std::string>{"rel.txt"});
}

TEST(WriteAtomic, MissingFolderFailsWithStatusErrorAndCreatesNothing) {
  TempDir d;
  const fs::path missing = d / "gone";
  Error e = WriteAtomic((missing / "note.pq").string(), ToBytes("x"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "stat " + missing.string() + ": no such file or directory");
  EXPECT_TRUE(e.IsErrno(ENOENT));
  EXPECT_TRUE(listNames(d.path()).empty());
}

TEST(WriteAtomic, FailedWriteKeepsOldTargetAndLeavesNoTemporary) {
  TempDir d;
  const fs::path target = d / "note.pq";
  WriteFile(target, "old content");
  // The child may not grow a file beyond 8 KiB, so the write of 100 KiB fails halfway.
  const std::string msg = inChild([&] {
    struct rlimit lim{8192, 8192};
    setrlimit(RLIMIT_FSIZE, &lim);
    signal(SIGXFSZ, SIG_IGN);
    return WriteAtomic(target, Bytes(100 * 1024, 'n')).Message();
  });
  EXPECT_EQ(msg.rfind("write: write " + target.string() + ".tmp.", 0), 0u) << msg;
  EXPECT_NE(msg.find("file too large"), std::string::npos) << msg;
  EXPECT_EQ(ReadText(target), "old content");
  EXPECT_EQ(listNames(d.path()), std::vector<std::string>{"note.pq"});
}

TEST(WriteAtomic, FullFileSystemFailsAndKeepsOldTarget) {
  ASSERT_EQ(geteuid(), 0u) << "mounting the small file system needs root";
  TempDir d;
  const fs::path mnt = d / "mnt";
  fs::create_directory(mnt);
  ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k"), 0)
      << "cannot mount a tmpfs: " << std::strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};

  const fs::path target = mnt / "note.pq";
  const std::string old(3000, 'o');
  ASSERT_FALSE(WriteAtomic(target, ToBytes(old)));
  {
    // Fill every remaining block.
    const int fd = open((mnt / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
  }
  Error e = WriteAtomic(target, Bytes(20000, 'n'));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.IsErrno(ENOSPC)) << e.Message();
  EXPECT_EQ(e.Message().rfind("write: ", 0), 0u) << e.Message();
  EXPECT_EQ(ReadText(target), old);
  EXPECT_EQ(listNames(mnt), (std::vector<std::string>{"filler", "note.pq"}));
}

// A writer killed at any moment leaves the complete old or the complete new
// content, and CleanupTempFiles removes whatever it left behind.
TEST(WriteAtomic, KilledWriterNeverLeavesAMixture) {
  TempDir d;
  const fs::path target = d / "note.pq";
  const std::string a(48 * 1024, 'a');
  const std::string b(80 * 1024, 'b');
  ASSERT_FALSE(WriteAtomic(target, ToBytes(a)));

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 4000);
  std::uniform_int_distribution<int> writesFirst(1, 2);
  bool sawA = false, sawB = false;
  for (int round = 0; round < 200; ++round) {
    // The writer reports each finished write, so every round lets one or two complete
    // however slow the disk is, and the kill then lands somewhere in a later one.
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(done[0]);
      const Bytes da = ToBytes(a), db = ToBytes(b);
      for (unsigned i = 0;; ++i) {
        (void)WriteAtomic(target, (i & 1) ? da : db);
        (void)!write(done[1], "w", 1);
      }
    }
    close(done[1]);
    char c;
    for (int k = writesFirst(rng); k > 0; --k) ASSERT_EQ(read(done[0], &c, 1), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    kill(pid, SIGKILL);
    close(done[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    const std::string now = ReadText(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    (now == a ? sawA : sawB) = true;
  }
  // Both versions were seen, so the kills met the file at either state.
  EXPECT_TRUE(sawA && sawB);
  std::size_t leftovers = listNames(d.path()).size() - 1;
  RecordProperty("leftovers", static_cast<int>(leftovers));
  CleanupTempFiles(d.str());
  EXPECT_EQ(listNames(d.path()), std::vector<std::string>{"note.pq"});
}

// ---- fileReadable ----

TEST(FileReadable, FilesLinksAndFolders) {
  TempDir d;
  WriteFile(d / "file", "x");
  fs::create_directory(d / "dir");
  fs::create_symlink(d / "file", d / "link-file");
  fs::create_symlink(d / "dir", d / "link-dir");
  fs::create_symlink(d / "nowhere", d / "dangling");
  const struct {
    const char* name;
    bool readable;
  } cases[] = {{"file", true}, {"dir", false}, {"link-file", true}, {"link-dir", false}, {"dangling", false}, {"missing", false}};
  for (const auto& c : cases) EXPECT_EQ(fileReadable(d / c.name), c.readable) << c.name;
}

TEST(FileReadable, UnreadableForAnotherUser) {
  TempDir d;
  fs::permissions(d.path(), fs::perms(0755));
  WriteFile(d / "open", "x", fs::perms(0644));
  WriteFile(d / "closed", "x", fs::perms(0600));
  // Root reads everything; ask as nobody.
  const std::string got = inChild([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return std::string("drop failed");
    return std::string(fileReadable(d / "open") ? "1" : "0") + (fileReadable(d / "closed") ? "1" : "0");
  });
  EXPECT_EQ(got, "10");
}

// ---- SecureDelete and openFileForWiping ----

TEST(SecureDelete, OverwritesTheWholeFileWithRandomBytesThenUnlinks) {
  TempDir d;
  const fs::path p = d / "secret.pq";
  const std::string original(10000, 'A');
  WriteFile(p, original);
  // A second name for the same inode shows what the wipe left in the blocks.
  fs::create_hard_link(p, d / "witness");
  ASSERT_FALSE(SecureDelete(p));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
  const std::string after = ReadText(d / "witness");
  ASSERT_EQ(after.size(), original.size());
  // Every block was overwritten: the 4096, 4096 and 1808 byte pieces hold random bytes.
  for (std::size_t off : {0u, 4096u, 8192u}) {
    const std::size_t len = std::min<std::size_t>(4096, after.size() - off);
    const auto same = std::count(after.begin() + off, after.begin() + off + len, 'A');
    EXPECT_LT(same, 100) << "block at " << off;
  }
}

TEST(SecureDelete, EmptyFileIsRemovedWithoutWrites) {
  TempDir d;
  WriteFile(d / "empty", "");
  fs::create_hard_link(d / "empty", d / "witness");
  ASSERT_FALSE(SecureDelete(d / "empty"));
  EXPECT_FALSE(fs::exists(d / "empty"));
  EXPECT_EQ(fs::file_size(d / "witness"), 0u);
}

TEST(SecureDelete, RemovesALinkAndLeavesItsTarget) {
  TempDir d;
  WriteFile(d / "target", "keep me");
  fs::create_symlink(d / "target", d / "link");
  ASSERT_FALSE(SecureDelete(d / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "link")));
  EXPECT_EQ(ReadText(d / "target"), "keep me");
}

TEST(SecureDelete, OtherKindsAndMissingPaths) {
  TempDir d;
  // A FIFO without a reader must not block the call.
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(SecureDelete(d / "fifo"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "fifo")));

  fs::create_directory(d / "emptydir");
  EXPECT_FALSE(SecureDelete(d / "emptydir"));
  EXPECT_FALSE(fs::exists(d / "emptydir"));

  Error e = SecureDelete(d / "missing");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "remove " + (d / "missing").string() + ": no such file or directory");
}

TEST(OpenFileForWiping, NeitherCreatesNorTruncatesNorFollowsLinks) {
  TempDir d;
  WriteFile(d / "f", "12345");
  Result<int> r = openFileForWiping(d / "f");
  ASSERT_TRUE(r) << r.err.Message();
  EXPECT_GE(*r, 0);
  close(*r);
  EXPECT_EQ(ReadText(d / "f"), "12345");

  Result<int> missing = openFileForWiping(d / "nope");
  EXPECT_TRUE(missing.err.IsErrno(ENOENT));
  EXPECT_FALSE(fs::exists(d / "nope"));

  fs::create_symlink(d / "f", d / "link");
  Result<int> link = openFileForWiping(d / "link");
  EXPECT_TRUE(link.err.IsErrno(ELOOP)) << link.err.Message();
}

// ---- RenameNoReplace ----

TEST(RenameNoReplace, MovesButNeverReplaces) {
  TempDir d;
  WriteFile(d / "a", "A");
  WriteFile(d / "b", "B");
  Error e = RenameNoReplace(d / "a", d / "b");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.IsErrno(EEXIST));
  EXPECT_EQ(ReadText(d / "a"), "A");
  EXPECT_EQ(ReadText(d / "b"), "B");

  fs::create_directory(d / "dir");
  EXPECT_TRUE(RenameNoReplace(d / "a", d / "dir").IsErrno(EEXIST));
  ASSERT_FALSE(RenameNoReplace(d / "a", d / "c"));
  EXPECT_EQ(ReadText(d / "c"), "A");
  ASSERT_FALSE(RenameNoReplace(d / "dir", d / "dir2"));
  EXPECT_TRUE(fs::is_directory(d / "dir2"));
}

// ---- CleanupTempFiles ----

TEST(CleanupTempFiles, RemovesOnlyLeftoversOfAtomicWrites) {
  TempDir d;
  TempDir outside;
  const fs::path v = d / "vault";
  WriteFile(v / "a.pq.tmp.123", "x");
  WriteFile(v / ".trash" / "old.20240131_235959.pq.tmp.4294967295", "x");
  WriteFile(v / "sub" / "deep" / "n.gpg.tmp.7", "x");
  WriteFile(v / "my.tmp.notes", "keep");
  WriteFile(v / "a.tmp.12x", "keep");
  WriteFile(v / "b.tmp.", "keep");
  WriteFile(v / "a.pq", "keep");
  fs::create_directories(v / "folder.tmp.5");
  WriteFile(v / "folder.tmp.5" / "inner.tmp.6", "x");
  WriteFile(outside / "far.tmp.1", "keep");
  fs::create_directory_symlink(outside.path(), v / "linked");

  CleanupTempFiles(v.string());

  std::vector<std::string> left;
  for (auto it = fs::recursive_directory_iterator(v); it != fs::recursive_directory_iterator(); ++it) {
    left.push_back(it->path().lexically_relative(v).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".trash", "a.pq", "a.tmp.12x", "b.tmp.", "folder.tmp.5", "linked",
                                            "my.tmp.notes", "sub", "sub/deep"}));
  EXPECT_TRUE(fs::exists(outside / "far.tmp.1"));
}
