// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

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
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string localStamp(std::time_t t) {
  struct tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// A vault with one file in a sub-folder.
struct Vault {
  TempDir tmp;
  fs::path root = tmp / "vault";
  fs::path trash = root / ".trash";
  Vault() { fs::create_directories(root); }

  // The only trashed item (sidecars left out).
  fs::path onlyTrashed() const {
    fs::path found;
    for (const auto& n : listNames(trash)) {
      if (n.size() > 5 && n.substr(n.size() - 5) == ".json") continue;
      EXPECT_TRUE(found.empty()) << "more than one item in the trash";
      found = trash / n;
    }
    return found;
  }
};

// Restores TZ after a test that changes it.
struct ZoneGuard {
  std::string old;
  bool had;
  ZoneGuard() {
    const char* z = std::getenv("TZ");
    had = z != nullptr;
    if (z) old = z;
  }
  ~ZoneGuard() {
    if (had) {
      setenv("TZ", old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void Set(const char* z) {
    setenv("TZ", z, 1);
    tzset();
  }
};

}  // namespace

// ---- The sidecar record ----

TEST(TrashMetadata, SidecarBytesAreExact) {
  const TrashMetadata m{"/v/a<b>&c\u2028d\u2029e\"q\\\n\x01 \xc3\xa9\xff", "2024-01-31T23:59:59+01:00"};
  const std::string expected = "{\n  \"original_path\": \"/v/a\\u003cb\\u003e\\u0026c\\u2028d\\u2029e\\\"q\\\\\\n\\u0001 \xc3\xa9\\ufffd\",\n"
                               "  \"trashed_at\": \"2024-01-31T23:59:59+01:00\"\n}";
  EXPECT_EQ(MarshalTrashMetadata(m), expected);

  Result<TrashMetadata> back = UnmarshalTrashMetadata(MarshalTrashMetadata({"/v/a<b>&\u2028.pq", "2024-01-31T23:59:59Z"}));
  ASSERT_TRUE(back) << back.err.Message();
  EXPECT_EQ(back->OriginalPath, "/v/a<b>&\u2028.pq");
  EXPECT_EQ(back->TrashedAt, "2024-01-31T23:59:59Z");
}

TEST(TrashMetadata, ReadersAcceptAnyObjectAndRejectTheRest) {
  Result<TrashMetadata> m = UnmarshalTrashMetadata(R"({"extra": [1, 2], "trashed_at": "t", "original_path": "/v/x"})");
  ASSERT_TRUE(m) << m.err.Message();
  EXPECT_EQ(m->OriginalPath, "/v/x");
  EXPECT_EQ(m->TrashedAt, "t");

  for (const char* bad : {"", "{", "[1, 2]", "\"text\"", R"({"original_path": 5})", "{} trailing"}) {
    EXPECT_FALSE(UnmarshalTrashMetadata(bad)) << bad;
  }
}

// ---- MoveToTrash ----

TEST(MoveToTrash, NamesTheItemAfterStemTimeAndExtension) {
  Vault v;
  WriteFile(v.root / "note.pq", "n");
  WriteFile(v.root / "archive.tar.gz", "a");
  WriteFile(v.root / ".env", "e");
  WriteFile(v.root / "work" / "inner.pq", "w");
  const struct {
    const char* name;
    const char* pattern;
  } cases[] = {
      {"note.pq", R"(note\.\d{8}_\d{6}\.pq)"},
      {"archive.tar.gz", R"(archive\.tar\.\d{8}_\d{6}\.gz)"},
      {".env", R"(\.\d{8}_\d{6}\.env)"},
      {"work", R"(work\.\d{8}_\d{6})"},
  };
  for (const auto& c : cases) {
    const fs::path item = v.root / c.name;
    ASSERT_FALSE(MoveToTrash(v.root, item)) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(item))) << c.name;
    bool found = false;
    for (const auto& n : listNames(v.trash)) {
      if (!std::regex_match(n, std::regex(c.pattern))) continue;
      found = true;
      const fs::path side = v.trash / (n + ".json");
      ASSERT_TRUE(fs::exists(side)) << n;
      EXPECT_EQ(modeOf(side), 0600u);
      Result<TrashMetadata> m = UnmarshalTrashMetadata(ReadText(side));
      ASSERT_TRUE(m);
      EXPECT_EQ(m->OriginalPath, c.name);  // relative to the vault, true wherever it moves
    }
    EXPECT_TRUE(found) << c.name;
  }
  EXPECT_EQ(modeOf(v.trash), 0700u);
  // The folder moved with its content.
  bool sawInner = false;
  for (const auto& n : listNames(v.trash)) sawInner |= fs::exists(v.trash / n / "inner.pq");
  EXPECT_TRUE(sawInner);
}

TEST(MoveToTrash, SidecarRecordsLocalTimeWithZoneOffset) {
  ZoneGuard zone;
  const struct {
    const char* tz;
    const char* suffix;
  } cases[] = {{"UTC0", "Z"}, {"<+0530>-5:30", "+05:30"}, {"<-03>3", "-03:00"}};
  for (const auto& c : cases) {
    zone.Set(c.tz);
    Vault v;
    WriteFile(v.root / "note.pq", "n");
    ASSERT_FALSE(MoveToTrash(v.root, v.root / "note.pq"));
    const fs::path item = v.onlyTrashed();
    const std::string side = ReadText(item.string() + ".json");
    std::smatch sm;
    ASSERT_TRUE(std::regex_match(side, sm, std::regex(
        "\\{\n  \"original_path\": \"([^\"]*)\",\n  \"trashed_at\": \"(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)([^\"]*)\"\n\\}")))
        << side;
    EXPECT_EQ(sm[1].str(), "note.pq");
    EXPECT_EQ(sm[8].str(), c.suffix) << c.tz;
    // The name's timestamp is the same local time.
    const std::string stamp = sm[2].str() + sm[3].str() + sm[4].str() + "_" + sm[5].str() + sm[6].str() + sm[7].str();
    EXPECT_EQ(item.filename().string(), "note." + stamp + ".pq");
  }
}

TEST(MoveToTrash, SameSecondGetsSuffixAndReplacesNothing) {
  Vault v;
  fs::create_directories(v.trash);
  // Occupy the next few seconds' names: an item with its sidecar, a lone sidecar, a lone item.
  const std::time_t now = std::time(nullptr);
  const std::string s0 = localStamp(now), s1 = localStamp(now + 1), s2 = localStamp(now + 2);
  WriteFile(v.trash / ("note." + s0 + ".pq"), "decoy0");
  WriteFile(v.trash / ("note." + s0 + ".pq.json"), "side0");
  WriteFile(v.trash / ("note." + s1 + ".pq.json"), "side1");
  WriteFile(v.trash / ("note." + s2 + ".pq"), "decoy2");

  WriteFile(v.root / "note.pq", "mine");
  ASSERT_FALSE(MoveToTrash(v.root, v.root / "note.pq"));

  EXPECT_EQ(ReadText(v.trash / ("note." + s0 + ".pq")), "decoy0");
  EXPECT_EQ(ReadText(v.trash / ("note." + s0 + ".pq.json")), "side0");
  EXPECT_EQ(ReadText(v.trash / ("note." + s1 + ".pq.json")), "side1");
  EXPECT_EQ(ReadText(v.trash / ("note." + s2 + ".pq")), "decoy2");
  int placed = 0;
  for (const auto& s : {s0, s1, s2}) {
    const fs::path p = v.trash / ("note." + s + "_1.pq");
    if (!fs::exists(p)) continue;
    ++placed;
    EXPECT_EQ(ReadText(p), "mine");
    EXPECT_TRUE(fs::exists(p.string() + ".json"));
  }
  EXPECT_EQ(placed, 1) << "expected note.<stamp>_1.pq";
}

TEST(MoveToTrash, QuickSuccessiveSavesKeepEveryVersion) {
  Vault v;
  for (int i = 0; i < 4; ++i) {
    WriteFile(v.root / "note.pq", "version " + std::to_string(i));
    ASSERT_FALSE(MoveToTrash(v.root, v.root / "note.pq")) << i;
  }
  std::vector<std::string> contents;
  for (const auto& n : listNames(v.trash)) {
    if (n.size() > 5 && n.substr(n.size() - 5) == ".json") continue;
    EXPECT_TRUE(std::regex_match(n, std::regex(R"(note\.\d{8}_\d{6}(_\d+)?\.pq)"))) << n;
    EXPECT_TRUE(fs::exists(v.trash / (n + ".json"))) << n;
    contents.push_back(ReadText(v.trash / n));
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"version 0", "version 1", "version 2", "version 3"}));
}

TEST(MoveToTrash, RefusesBadArgumentsAndSystemFolders) {
  Vault v;
  fs::create_directories(v.trash);
  const struct {
    std::string root, target, message;
  } cases[] = {
      {"", "x", "invalid paths for trash operation"},
      {v.root.string(), "", "invalid paths for trash operation"},
      {v.root.string(), v.root.string(), "cannot trash the system directories"},
      {v.root.string(), v.trash.string(), "cannot trash the system directories"},
      {v.root.string(), v.trash.string() + "/", "cannot trash the system directories"},
  };
  for (const auto& c : cases) {
    Error e = MoveToTrash(c.root, c.target);
    ASSERT_TRUE(e) << c.target;
    EXPECT_EQ(e.Message(), c.message) << c.target;
  }
  EXPECT_TRUE(listNames(v.trash).empty());
}

TEST(MoveToTrash, MissingItemFailsWithTheRenameErrorAndLeavesNoSidecar) {
  Vault v;
  Error e = MoveToTrash(v.root, v.root / "ghost.pq");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.IsErrno(ENOENT));
  EXPECT_EQ(e.Message().rfind("rename " + (v.root / "ghost.pq").string() + " ", 0), 0u) << e.Message();
  EXPECT_TRUE(listNames(v.trash).empty());
}

TEST(MoveToTrash, TrashPathOccupiedByAFile) {
  Vault v;
  WriteFile(v.trash, "not a folder");
  WriteFile(v.root / "note.pq", "n");
  Error e = MoveToTrash(v.root, v.root / "note.pq");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "create trash dir: mkdir " + v.trash.string() + ": not a directory");
  EXPECT_EQ(ReadText(v.root / "note.pq"), "n");
}

// ---- RestoreFromTrash ----

// The save path's form: the previous version is copied, so the file never leaves its place.
TEST(CopyToTrash, KeepsTheFileAndTrashesAWholeCopyThatCanBeTakenBack) {
  Vault v;
  const fs::path note = v.root / "note.pq";
  WriteFile(note, "version one");
  auto first = CopyToTrash(v.root.string(), note.string());
  ASSERT_TRUE(first.ok()) << first.err.Message();
  EXPECT_EQ(ReadText(note), "version one");
  EXPECT_EQ(fs::path(first.value).parent_path(), v.trash);
  EXPECT_EQ(ReadText(first.value), "version one");
  EXPECT_EQ(modeOf(first.value), 0600u);
  auto meta = UnmarshalTrashMetadata(ReadText(first.value + ".json"));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->OriginalPath, "note.pq");

  // A second copy within the same second takes another name and replaces nothing.
  auto second = CopyToTrash(v.root.string(), note.string());
  ASSERT_TRUE(second.ok()) << second.err.Message();
  EXPECT_NE(second.value, first.value);
  EXPECT_EQ(listNames(v.trash).size(), 4u);

  ASSERT_FALSE(DiscardTrashCopy(second.value));
  EXPECT_EQ(listNames(v.trash).size(), 2u);
  EXPECT_EQ(ReadText(first.value), "version one");
  EXPECT_EQ(ReadText(note), "version one");

  // Only regular files are copied; a link is refused and leaves no sidecar behind.
  fs::create_symlink(note, v.root / "link.pq");
  EXPECT_FALSE(CopyToTrash(v.root.string(), (v.root / "link.pq").string()).ok());
  EXPECT_EQ(listNames(v.trash).size(), 2u);
}

TEST(RestoreFromTrash, PutsItemBackAndRecreatesDeletedFolders) {
  Vault v;
  const fs::path item = v.root / "sub" / "deeper" / "note.pq";
  WriteFile(item, "secret");
  ASSERT_FALSE(MoveToTrash(v.root, item));
  fs::remove_all(v.root / "sub");

  const fs::path trashed = v.onlyTrashed();
  Error e = RestoreFromTrash(v.root, trashed);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(ReadText(item), "secret");
  EXPECT_EQ(modeOf(v.root / "sub"), 0700u);
  EXPECT_EQ(modeOf(v.root / "sub" / "deeper"), 0700u);
  EXPECT_TRUE(listNames(v.trash).empty()) << "item and sidecar both leave the trash";
}

TEST(RestoreFromTrash, RestoresAFolderWithItsContent) {
  Vault v;
  WriteFile(v.root / "work" / "a.pq", "a");
  ASSERT_FALSE(MoveToTrash(v.root, v.root / "work"));
  ASSERT_FALSE(RestoreFromTrash(v.root, v.onlyTrashed()));
  EXPECT_EQ(ReadText(v.root / "work" / "a.pq"), "a");
}

TEST(RestoreFromTrash, RefusesPathsOutsideTheVault) {
  const struct {
    const char* label;
    std::string (*original)(const fs::path& root);
  } cases[] = {
      {"relative dot-dot escape", [](const fs::path&) { return std::string("sub/../../outside/note.pq"); }},
      {"relative parent", [](const fs::path&) { return std::string(".."); }},
      {"relative root itself", [](const fs::path&) { return std::string("."); }},
      // From another place, but naming another item: the record is not this item's.
      {"foreign path of another name", [](const fs::path& r) { return r.string() + "-old/other.pq"; }},
      {"parent itself", [](const fs::path& r) { return r.parent_path().string(); }},
  };
  for (const auto& c : cases) {
    Vault v;
    const fs::path trashed = v.trash / "note.20240131_235959.pq";
    WriteFile(trashed, "secret");
    WriteFile(trashed.string() + ".json", MarshalTrashMetadata({c.original(v.root), "2024-01-31T23:59:59Z"}));
    Error e = RestoreFromTrash(v.root, trashed);
    ASSERT_TRUE(e) << c.label;
    EXPECT_EQ(e.Message(), "security violation: restore path is outside vault root") << c.label;
    EXPECT_EQ(ReadText(trashed), "secret") << c.label;
    EXPECT_EQ(listNames(v.tmp.path()), std::vector<std::string>{"vault"}) << c.label;
  }
}

// Records written elsewhere: relative ones (this program's, or another's), and absolute
// ones from before the vault was moved or synced from another machine.
TEST(RestoreFromTrash, RecordsFromAnywhereLandInTheSamePlaceInsideThisVault) {
  const struct {
    const char* label;
    const char* trashedName;
    std::string (*recorded)(const fs::path& root);
    const char* existingFolder;  // made in this vault before the restore
    const char* expected;        // relative to this vault
  } cases[] = {
      {"relative", "old-login.20240131_235959.pq", [](const fs::path&) { return std::string("Email/old-login.pq"); },
       "", "Email/old-login.pq"},
      {"relative, cleaned", "note.20240131_235959.pq", [](const fs::path&) { return std::string("./a//b/../note.pq"); },
       "", "a/note.pq"},
      {"moved vault of the same name", "x.20240131_235959_2.pq",
       [](const fs::path&) { return std::string("/home/alice/vault/Email/x.pq"); }, "", "Email/x.pq"},
      {"other machine, folder found here", "x.20240131_235959.pq",
       [](const fs::path&) { return std::string("/home/alice/secrets/Email/x.pq"); }, "Email", "Email/x.pq"},
      {"other machine, nothing known", "x.20240131_235959.pq",
       [](const fs::path&) { return std::string("/home/alice/secrets/Gone/x.pq"); }, "", "x.pq"},
      {"sibling sharing the prefix", "note.20240131_235959.pq",
       [](const fs::path& r) { return r.string() + "-old/note.pq"; }, "", "note.pq"},
      {"folder item", "work.20240131_235959", [](const fs::path&) { return std::string("/mnt/old/vault/work"); }, "",
       "work"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Vault v;
    if (*c.existingFolder) fs::create_directories(v.root / c.existingFolder);
    const fs::path trashed = v.trash / c.trashedName;
    WriteFile(trashed, "secret");
    WriteFile(trashed.string() + ".json", MarshalTrashMetadata({c.recorded(v.root), "2024-01-31T23:59:59Z"}));
    Error e = RestoreFromTrash(v.root, trashed);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(ReadText(v.root / c.expected), "secret");
    EXPECT_EQ(listNames(v.tmp.path()), std::vector<std::string>{"vault"});
  }

  // A relative vault root is taken against the working folder; the record against the root.
  Vault v;
  const fs::path trashed = v.trash / "note.20240131_235959.pq";
  WriteFile(trashed, "secret");
  WriteFile(trashed.string() + ".json", MarshalTrashMetadata({"a/note.pq", "t"}));
  const fs::path cwd = fs::current_path();
  fs::current_path(v.tmp.path());
  Error e = RestoreFromTrash("vault/", trashed);
  fs::current_path(cwd);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(ReadText(v.root / "a" / "note.pq"), "secret");
}

// What this program trashes restores after the whole vault moved.
TEST(RestoreFromTrash, ItemsTrashedHereRestoreAfterTheVaultMoved) {
  Vault v;
  WriteFile(v.root / "Email" / "login.pq", "secret");
  ASSERT_FALSE(MoveToTrash(v.root, v.root / "Email" / "login.pq"));
  const fs::path name = v.onlyTrashed().filename();
  const fs::path moved = v.tmp.path() / "elsewhere" / "synced";
  fs::create_directories(moved.parent_path());
  fs::rename(v.root, moved);
  const fs::path trashed = moved / ".trash" / name;
  Error e = RestoreFromTrash(moved, trashed);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(ReadText(moved / "Email" / "login.pq"), "secret");
}

TEST(RestoreFromTrash, ExistingTargetIsNeverReplaced) {
  Vault v;
  WriteFile(v.root / "note.pq", "old");
  ASSERT_FALSE(MoveToTrash(v.root, v.root / "note.pq"));
  WriteFile(v.root / "note.pq", "new");
  const fs::path trashed = v.onlyTrashed();

  Error e = RestoreFromTrash(v.root, trashed);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "restore target already exists: " + (v.root / "note.pq").string());
  EXPECT_EQ(ReadText(v.root / "note.pq"), "new");
  EXPECT_EQ(ReadText(trashed), "old");
  EXPECT_TRUE(fs::exists(trashed.string() + ".json"));
}

TEST(RestoreFromTrash, MissingOrCorruptSidecar) {
  Vault v;
  const fs::path trashed = v.trash / "note.20240131_235959.pq";
  WriteFile(trashed, "secret");
  Error missing = RestoreFromTrash(v.root, trashed);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "trash sidecar not found: open " + trashed.string() + ".json: no such file or directory");

  for (const char* bad : {"{not json", "[\"/v/x\"]", R"({"original_path": 5})", R"({"trashed_at": "t"})"}) {
    WriteFile(trashed.string() + ".json", bad);
    Error e = RestoreFromTrash(v.root, trashed);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.Message().rfind("corrupt trash sidecar: ", 0), 0u) << e.Message();
    EXPECT_EQ(ReadText(trashed), "secret");
  }
}
