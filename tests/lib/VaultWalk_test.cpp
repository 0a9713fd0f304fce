// SPDX-License-Identifier: GPL-3.0-or-later
// The vault walk shared by the tree, the audit, migration, the contact scans and the removal
// of stale temporary files: order, entry types, links, errors, opening entries in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "lib/FileOps.h"
#include "lib/TreeData.h"
#include "lib/VaultWalk.h"

namespace keyfern {
namespace {

using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

const char* typeName(EntryType t) {
  switch (t) {
    case EntryType::Directory: return "d";
    case EntryType::Regular: return "f";
    case EntryType::Link: return "l";
    default: return "?";
  }
}

// "relative-path:type" for every visit, "!" marking a call with an error.
std::vector<std::string> visits(const std::string& root, WalkOptions options = {},
                                const std::function<WalkAction(const WalkEntry&)>& decide = nullptr) {
  std::vector<std::string> out;
  (void)WalkVault(
      root,
      [&](const WalkEntry& e, const Error& err) {
        const std::string rel = e.depth == 0 ? "." : e.path.substr(root.size() + 1);
        EXPECT_EQ(e.name, BaseName(e.path));
        out.push_back(rel + ":" + typeName(e.type) + (err ? "!" : ""));
        return decide ? decide(e) : WalkAction::Continue;
      },
      options);
  return out;
}

TEST(WalkVault, VisitsDepthFirstInByteOrderWithTypesFromTheListing) {
  TempDir tmp;
  const fs::path v = tmp / "vault";
  WriteFile(v / "b.pq", "x");
  WriteFile(v / "B.pq", "x");
  WriteFile(v / "a" / "z.gpg", "x");
  WriteFile(v / "a" / "inner" / "n.pq", "x");
  WriteFile(v / ".trash" / "old.pq", "x");
  ASSERT_EQ(mkfifo((v / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(v / "a", v / "link");

  const std::vector<std::string> want = {".:d", ".trash:d", ".trash/old.pq:f", "B.pq:f", "a:d", "a/inner:d",
                                         "a/inner/n.pq:f", "a/z.gpg:f", "b.pq:f", "link:l", "pipe:?"};
  EXPECT_EQ(visits(v.string()), want);

  // SkipDir leaves out what is below a folder; Stop ends the walk without an error.
  const std::vector<std::string> skipped = {".:d", ".trash:d", "B.pq:f", "a:d", "b.pq:f", "link:l", "pipe:?"};
  EXPECT_EQ(visits(v.string(), {}, [](const WalkEntry& e) { return e.depth > 0 && e.isDir() ? WalkAction::SkipDir : WalkAction::Continue; }),
            skipped);
  EXPECT_EQ(visits(v.string(), {}, [](const WalkEntry& e) { return e.name == "B.pq" ? WalkAction::Stop : WalkAction::Continue; }),
            (std::vector<std::string>{".:d", ".trash:d", ".trash/old.pq:f", "B.pq:f"}));
}

TEST(WalkVault, ALinkedRootIsFollowedOnlyWhenAskedAndNothingBelowIt) {
  TempDir tmp;
  WriteFile(tmp / "real" / "a.pq", "x");
  WriteFile(tmp / "outside" / "far.pq", "x");
  fs::create_directory_symlink(tmp / "outside", tmp / "real" / "out");
  fs::create_directory_symlink(tmp / "real", tmp / "vault");
  const std::string root = (tmp / "vault").string();

  EXPECT_EQ(visits(root), (std::vector<std::string>{".:l"}));
  EXPECT_EQ(visits(root, WalkOptions{.followRootLink = true}), (std::vector<std::string>{".:d", "a.pq:f", "out:l"}));
}

TEST(WalkVault, OpensEntriesInPlaceAtAnyDepth) {
  // Deeper than the levels whose descriptors are kept while their entries are visited.
  TempDir tmp;
  fs::path deep = tmp / "v";
  for (int i = 0; i < 70; ++i) deep /= "d" + std::to_string(i);
  WriteFile(deep / "s.pq", "deepest");
  WriteFile(tmp / "v" / "top.pq", "top");

  std::vector<std::string> read;
  Error e = WalkVault((tmp / "v").string(), [&](const WalkEntry& entry, const Error& err) {
    EXPECT_FALSE(err) << err.Message();
    if (entry.type != EntryType::Regular) return WalkAction::Continue;
    const int fd = entry.openAt(O_RDONLY | O_NOFOLLOW);
    EXPECT_GE(fd, 0) << entry.path;
    char buf[16] = {};
    EXPECT_GT(::read(fd, buf, sizeof buf), 0);
    ::close(fd);
    read.push_back(std::to_string(entry.depth) + ":" + buf);
    return WalkAction::Continue;
  });
  EXPECT_FALSE(e);
  EXPECT_EQ(read, (std::vector<std::string>{"71:deepest", "1:top"}));
}

// Root ignores permission bits, so these walks run in a child that drops to nobody.
std::string asNobody(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const std::string m = body();
    if (write(fds[1], m.data(), m.size()) < 0) _exit(4);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "child failed";
}

TEST(WalkVault, AnUnreadableFolderIsReportedAgainAndStopsOnlyWhenTheCallerSaysSo) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  WriteFile(tmp / "a.pq", "x", fs::perms::owner_read | fs::perms::others_read);
  fs::create_directories(tmp / "locked");
  fs::permissions(tmp / "locked", fs::perms::owner_all);
  WriteFile(tmp / "z.pq", "x", fs::perms::owner_read | fs::perms::others_read);
  const std::string root = tmp.str();

  struct Case {
    WalkAction onError;
    std::string want;
  } cases[] = {
      {WalkAction::Continue, ".,a.pq,locked,locked(again: open " + root + "/locked: permission denied),z.pq|"},
      {WalkAction::Stop, ".,a.pq,locked,locked(again: open " + root + "/locked: permission denied)|open " + root +
                             "/locked: permission denied"},
  };
  for (const Case& c : cases) {
    const std::string got = asNobody([&] {
      std::string log;
      Error e = WalkVault(root, [&](const WalkEntry& entry, const Error& err) {
        log += (log.empty() ? "" : ",") + (entry.depth == 0 ? std::string(".") : std::string(entry.name));
        if (!err) return WalkAction::Continue;
        log += std::string("(") + (entry.listingFailed ? "again: " : "") + err.Message() + ")";
        return c.onError;
      });
      return log + "|" + (e ? e.Message() : "");
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(WalkVault, AMissingRootIsTheStatusError) {
  TempDir tmp;
  std::vector<std::string> seen;
  Error e = WalkVault((tmp / "gone").string(), [&](const WalkEntry& entry, const Error& err) {
    seen.push_back(entry.path + "|" + err.Message());
    return WalkAction::Continue;
  });
  const std::string msg = "lstat " + (tmp / "gone").string() + ": no such file or directory";
  EXPECT_EQ(e.Message(), msg);
  EXPECT_EQ(seen, (std::vector<std::string>{(tmp / "gone").string() + "|" + msg}));
}

}  // namespace
}  // namespace keyfern
