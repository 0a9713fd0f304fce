// SPDX-License-Identifier: GPL-3.0-or-later
// The vault tree's folder walk, sibling order, row styles and search.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "TestSupport.h"
#include "lib/TreeData.h"
#include "lib/TreeIndex.h"

namespace keyfern {
namespace {

using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

// The map with paths made relative to root ("" for the root itself), ordered for comparison.
std::map<std::string, std::vector<std::string>> relative(const TreeMap& m, const std::string& root) {
  const auto rel = [&](const std::string& p) { return p == root ? std::string() : p.substr(root.size() + 1); };
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : m) {
    auto& list = out[rel(k)];
    for (const auto& c : v) list.push_back(rel(c));
  }
  return out;
}

TEST(ReadTreeData, ShowsFoldersAndFilesWithoutHiddenEntriesOrTrashSidecars) {
  TempDir tmp;
  const fs::path root = tmp / ".vault";  // a hidden-looking root is shown normally
  WriteFile(root / "site.pq", "x");
  WriteFile(root / ".env", "x");
  WriteFile(root / ".git" / "config", "x");
  WriteFile(root / "notes.json", "x");                  // shown: not under a trash
  WriteFile(root / ".trash" / "a.20240101_000000.pq", "x");
  WriteFile(root / ".trash" / "a.20240101_000000.pq.json", "{}");
  WriteFile(root / "work" / ".hidden" / "deep.pq", "x");
  WriteFile(root / "work" / ".cache", "x");
  WriteFile(root / "work" / ".vault" / "same-name.pq", "x");  // named like the root: not hidden
  fs::create_directories(root / "empty");
  fs::create_directory_symlink(root / "work", root / "link");  // a link is an entry, never followed

  auto r = readTreeData(root.string());
  ASSERT_TRUE(r.ok()) << r.err.Message();
  const std::map<std::string, std::vector<std::string>> want = {
      {"", {".trash", "empty", "work", "link", "notes.json", "site.pq"}},
      {".trash", {".trash/a.20240101_000000.pq"}},
      {"empty", {}},
      {"work", {"work/.vault"}},
      {"work/.vault", {"work/.vault/same-name.pq"}},
  };
  EXPECT_EQ(relative(*r, root.string()), want);
}

TEST(ReadTreeData, OrdersTrashRecipientsFoldersThenFilesIgnoringCase) {
  TempDir tmp;
  for (const char* f : {"b.pq", "A.pq", "Beta.gpg", "alpha.txt", "_x.pq"}) WriteFile(tmp / f, "x");
  for (const char* d : {"Zoo", "apps", "Banks", "recipients", ".trash"}) fs::create_directories(tmp / d);
  auto r = readTreeData(tmp.str());
  ASSERT_TRUE(r.ok());
  const std::vector<std::string> want = {".trash", "recipients", "apps", "Banks", "Zoo",
                                         "_x.pq", "A.pq", "alpha.txt", "b.pq", "Beta.gpg"};
  EXPECT_EQ(relative(*r, tmp.str())[""], want);
}

TEST(ReadTreeData, MissingRootIsAnError) {
  TempDir tmp;
  auto r = readTreeData((tmp / "gone").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.Message(), "lstat " + (tmp / "gone").string() + ": no such file or directory");
}

// Root ignores permission bits, so the walk runs in a child that drops to nobody.
int walkAsNobody(const std::string& root, std::string* message, bool removeTempFiles = false) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    auto r = readTreeData(root, removeTempFiles);
    const std::string m = r.ok() ? "" : r.err.Message();
    if (write(fds[1], m.data(), m.size()) < 0) _exit(4);
    _exit(r.ok() ? 0 : 1);
  }
  close(fds[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) message->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ReadTreeData, UnreadableFolderStopsTheWalkButHiddenOnesAreNeverOpened) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  WriteFile(tmp / "ok" / "a.pq", "x");
  fs::permissions(tmp / "ok", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(tmp / ".private");
  fs::permissions(tmp / ".private", fs::perms::owner_all);

  std::string msg;
  EXPECT_EQ(walkAsNobody(tmp.str(), &msg), 0) << msg;
  // Gone through for stale temporary files, a hidden folder that cannot be read is passed over.
  EXPECT_EQ(walkAsNobody(tmp.str(), &msg, true), 0) << msg;

  fs::create_directories(tmp / "locked");
  fs::permissions(tmp / "locked", fs::perms::owner_all);
  msg.clear();
  EXPECT_EQ(walkAsNobody(tmp.str(), &msg), 1);
  EXPECT_EQ(msg, "open " + (tmp / "locked").string() + ": permission denied");
}

TEST(ReadTreeData, NeverShowsTempFilesAndRemovesThemOnlyWhenAsked) {
  TempDir tmp;
  TempDir outside;
  const fs::path v = tmp / "vault";
  const std::vector<fs::path> stale = {v / "a.pq.tmp.123", v / ".trash" / "old.20240131_235959.pq.tmp.4294967295",
                                       v / "sub" / "deep" / "n.gpg.tmp.7", v / ".git" / "objects" / "x.tmp.9",
                                       v / "folder.tmp.5" / "inner.tmp.6"};
  for (const auto& p : stale) WriteFile(p, "x");
  for (const char* keep : {"my.tmp.notes", "a.tmp.12x", "b.tmp.", "a.pq"}) WriteFile(v / keep, "keep");
  WriteFile(outside / "far.tmp.1", "keep");
  fs::create_directory_symlink(outside.path(), v / "linked");

  auto plain = readTreeData(v.string());
  ASSERT_TRUE(plain.ok()) << plain.err.Message();
  for (const auto& p : stale) EXPECT_TRUE(fs::exists(p)) << p;
  // A write going on is not an entry the user could open.
  EXPECT_EQ(relative(*plain, v.string())["sub/deep"], std::vector<std::string>{});
  EXPECT_EQ(relative(*plain, v.string())[""],
            (std::vector<std::string>{".trash", "folder.tmp.5", "sub", "a.pq", "a.tmp.12x", "b.tmp.", "linked",
                                      "my.tmp.notes"}));

  auto r = readTreeData(v.string(), /*removeTempFiles=*/true);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(outside / "far.tmp.1"));  // never through a link
  const std::map<std::string, std::vector<std::string>> want = {
      {"", {".trash", "folder.tmp.5", "sub", "a.pq", "a.tmp.12x", "b.tmp.", "linked", "my.tmp.notes"}},
      {".trash", {}},
      {"folder.tmp.5", {}},
      {"sub", {"sub/deep"}},
      {"sub/deep", {}},
  };
  EXPECT_EQ(relative(*r, v.string()), want);
}

TEST(TreeRowStyle, PicksIconAndTintByKindAndName) {
  struct Case {
    const char* path;
    bool branch;
    const char* icon;
    const char* tint;
  } cases[] = {
      {"/v/recipients", true, "account", "systemAction"},
      {"/v/.trash", true, "delete", "systemAction"},
      {"/v/work", true, "folder", ""},
      {"/v/.trash/old", true, "folder", ""},
      {"/v/.trash/a.20240101_000000.pq", false, "history", ""},
      {"/v/site.pq", false, "file", "success"},
      {"/v/site.PQ", false, "file", "success"},
      {"/v/legacy.gpg", false, "file", "warning"},
      {"/v/stray.txt", false, "file", "warning"},
      {"/v/recipients/bob.txt", false, "fileText", ""},
      {"/v/README", false, "fileText", ""},
      {"/v/key.pub", false, "fileText", ""},
  };
  for (const Case& c : cases) {
    const TreeRowStyle s = treeRowStyle(c.path, c.branch);
    EXPECT_EQ(s.iconRole, c.icon) << c.path;
    EXPECT_EQ(s.tintRole, c.tint) << c.path;
  }
}

TEST(LowerName, LowersAsciiAndOtherLettersKeepsBadBytes) {
  EXPECT_EQ(lowerName("AbC.PQ"), "abc.pq");
  EXPECT_EQ(lowerName("ÄRGER-Ω"), "ärger-ω");
  EXPECT_EQ(lowerName(std::string("A\xff" "B")), std::string("a\xff" "b"));
}

TEST(CleanPath, ResolvesDotsAndSeparators) {
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
}

// Visible rows of a view as relative paths, depth first.
std::vector<std::string> rows(const TreeIndex& idx, const TreeIndex::View& v, std::int32_t id = 0) {
  std::vector<std::string> out;
  for (std::int32_t r = 0; r < v.childCount(id); ++r) {
    const std::int32_t c = v.child(id, r);
    EXPECT_EQ(v.row(c), r);
    out.push_back(idx.node(c).path.substr(idx.rootPath().size() + 1) + (idx.node(c).branch ? "/" : ""));
    for (auto& s : rows(idx, v, c)) out.push_back(s);
  }
  return out;
}

class Filter : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"web/mail.pq", "web/shop.gpg", "bank/Pin.PQ", "bank/cards/visa.txt", "recipients/bob.txt",
                          "todo.txt"}) {
      WriteFile(tmp / f, "x");
    }
    fs::create_directories(tmp / "pqstuff" / "inner");
    auto r = readTreeData(tmp.str());
    ASSERT_TRUE(r.ok());
    idx = TreeIndex(tmp.str(), std::move(*r));
  }
  TempDir tmp;
  TreeIndex idx;
};

TEST_F(Filter, EmptyQueryShowsEverything) {
  const std::vector<std::string> want = {"recipients/", "recipients/bob.txt", "bank/", "bank/cards/",
                                         "bank/cards/visa.txt", "bank/Pin.PQ", "pqstuff/", "pqstuff/inner/",
                                         "web/", "web/mail.pq", "web/shop.gpg", "todo.txt"};
  EXPECT_EQ(rows(idx, idx.filter("")), want);
  EXPECT_TRUE(idx.filter("").full());
}

TEST_F(Filter, MatchesWithTheirFoldersCaseInsensitive) {
  // A matching folder is shown without the children that do not match themselves.
  const std::vector<std::string> want = {"bank/", "bank/Pin.PQ", "pqstuff/", "web/", "web/mail.pq"};
  EXPECT_EQ(rows(idx, idx.filter("PQ")), want);
  EXPECT_EQ(rows(idx, idx.filter("VISA")), (std::vector<std::string>{"bank/", "bank/cards/", "bank/cards/visa.txt"}));
  EXPECT_EQ(rows(idx, idx.filter("inner")), (std::vector<std::string>{"pqstuff/", "pqstuff/inner/"}));
  EXPECT_TRUE(rows(idx, idx.filter("nothing-like-this")).empty());
}

TEST(TreeIndexEmpty, NoVaultHasNoRows) {
  TreeIndex idx;
  EXPECT_EQ(idx.fullView().childCount(0), 0);
  EXPECT_EQ(idx.filter("a").childCount(0), 0);
}

}  // namespace
}  // namespace keyfern
