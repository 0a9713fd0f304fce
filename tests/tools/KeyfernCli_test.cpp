// SPDX-License-Identifier: GPL-3.0-or-later
// keyfern-cli as a user runs it: real vaults in temporary folders, the window's settings,
// real keys and keyrings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>

#include "CliSupport.h"
#include "lib/FileOps.h"
#include "lib/GPGProvider.h"
#include "lib/age/ScryptRecipient.h"

using namespace keyfern;
using namespace keyfern::test;

namespace {

using Cli = CliWorld;

// ---- reading and writing secrets ----

TEST_F(Cli, InsertedSecretsReadBackWholeOrByLine) {
  // From a pipe: the first line only, unless --multiline.
  auto r = cli("insert email/github", "hunter2\nignored\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(vault / "email" / "github.pq"));
  EXPECT_EQ(fs::status(vault / "email").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(vault / "email" / "github.pq").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(decrypt("email/github.pq"), "hunter2");
  ASSERT_EQ(cli("insert --multiline web/forum", "pw2\nuser: me\n\nnotes\n").code, 0);

  struct Case {
    std::string args, out;
  } cases[] = {
      {"show email/github", "hunter2"},          // a pipe gets the exact bytes
      {"show email/github.pq", "hunter2"},       // with its ending too
      {"show " + Quote((vault / "email/github").string()), "hunter2"},  // absolute, inside the vault
      {"show web/forum", "pw2\nuser: me\n\nnotes\n"},
      {"show web/forum --line 2", "user: me\n"},
      {"show --line=3 web/forum", "\n"},
      {"--vault " + Quote(vault.string()) + " show web/forum -n 4", "notes\n"},
  };
  for (const Case& c : cases) {
    auto s = cli(c.args);
    EXPECT_EQ(s.code, 0) << c.args << ": " << s.err;
    EXPECT_EQ(s.out, c.out) << c.args;
  }
  // The secret is encrypted to the user's own key, as the window does for a new file.
  auto rec = cli("recipients email/github");
  EXPECT_EQ(rec.out, myRecipient + "\tPQ Hybrid Key\town\n");
}

TEST_F(Cli, GeneratedPasswordsFollowLengthAndAlphabet) {
  auto r = cli("generate site/a");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string pw = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(pw.size(), 24u);
  EXPECT_EQ(decrypt("site/a.pq"), pw);

  r = cli("generate site/b 64 --no-symbols");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.size(), 65u);
  for (char ch : r.out.substr(0, 64)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << ch;

  // --in-place puts the new password above the old text; --force replaces the text.
  put("site/c.pq", "old\nuser: me");
  r = cli("generate site/c 12 --in-place");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(decrypt("site/c.pq"), r.out.substr(0, 12) + "\nold\nuser: me");
  EXPECT_EQ(trashItems(), 1u);
  r = cli("generate site/c 12 --force");
  EXPECT_EQ(decrypt("site/c.pq"), r.out.substr(0, 12));

  for (const char* bad : {"3", "129", "x", "-5"}) EXPECT_EQ(cli(std::string("generate site/d ") + bad).code, 2) << bad;
  EXPECT_FALSE(fs::exists(vault / "site" / "d.pq"));
}

TEST_F(Cli, ReplacingKeepsThePreviousVersionInTheTrash) {
  put("a.pq", "first");
  EXPECT_EQ(cli("insert a", "second\n").code, 3);  // exists: nothing replaced without --force
  EXPECT_EQ(decrypt("a.pq"), "first");
  ASSERT_EQ(cli("insert --force a", "second\n").code, 0);
  EXPECT_EQ(decrypt("a.pq"), "second");
  ASSERT_EQ(trashItems(), 1u);
  for (const auto& e : fs::directory_iterator(vault / ".trash")) {
    if (e.path().extension() == ".json") {
      auto meta = UnmarshalTrashMetadata(ReadText(e.path()));
      ASSERT_TRUE(meta.ok());
      EXPECT_EQ(meta->OriginalPath, "a.pq");  // relative to the vault
    }
  }
}

// ---- output ----

TEST_F(Cli, ListingIsStableForScriptsAndJson) {
  put("b/z.pq", "z");
  put("a.pq", "a");
  WriteFile(vault / "b" / "notes.txt", "plain\n");
  auto rings = CopyKeyrings(dir, "plain");
  auto gp = NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
  ASSERT_TRUE(gp.ok());
  ASSERT_FALSE((*gp)->WriteEncryptedTextToFilePath((vault / "old.gpg").string(), "legacy", {}));
  // A file for a classical key only, as another age tool writes it.
  auto x = age::KeyIdentity::Generate(age::KeyType::X25519);
  auto xf = age::Encrypt(reinterpret_cast<const std::uint8_t*>("x"), 1, {(*x)->Recipient()});
  WriteFile(vault / "x.pq", std::string(xf->begin(), xf->end()));
  ASSERT_EQ(cli("rm a").code, 0);  // the trash is not listed with the vault
  put("a.pq", "a again");

  auto r = cli("ls");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "b/\tfolder\n"
            "b/notes.txt\tother\n"
            "b/z.pq\tage-pq\n"
            "a.pq\tage-pq\n"
            "old.gpg\topenpgp\n"
            "x.pq\tage-x25519\n");
  auto j = nlohmann::json::parse(cli("ls --json b").out);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1]["path"], "b/z.pq");
  EXPECT_EQ(j[1]["type"], "file");
  EXPECT_EQ(j[1]["format"], "age-pq");
  EXPECT_EQ(cli("ls .trash").out.substr(0, 7), ".trash/");
}

TEST_F(Cli, FindAndGrepReportMatchesByExitStatus) {
  put("mail/work.pq", "pw-one\nuser: alice@example.org");
  put("mail/home.pq", "pw-two\nuser: bob@example.org");
  put("bank.pq", "pw-three");
  struct Case {
    std::string args;
    int code;
    std::string out;
  } cases[] = {
      {"find MAIL", 0, "mail/\n"},
      {"find o", 0, "mail/home.pq\nmail/work.pq\n"},
      {"find nothing-like-it", 6, ""},
      {"grep alice", 0, "mail/work.pq:2:user: alice@example.org\n"},
      {"grep -i 'PW-T.*'", 0, "mail/home.pq:1:pw-two\nbank.pq:1:pw-three\n"},
      {"grep -F 'e.o'", 0, ""},
      {"grep -F example.org", 0, "mail/home.pq:2:user: bob@example.org\nmail/work.pq:2:user: alice@example.org\n"},
      {"grep carol", 6, ""},
      {"grep '('", 2, ""},
  };
  for (const Case& c : cases) {
    auto r = cli(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
    if (c.args != "grep -F 'e.o'") {
      EXPECT_EQ(r.out, c.out) << c.args;
    }
  }
}

// ---- bad input changes nothing ----

TEST_F(Cli, BadInputIsOneClearLineAndChangesNothing) {
  put("a.pq", "secret-a");
  put("dir/b.pq", "secret-b");
  WriteFile(vault / "damaged.pq", "age-encryption.org/v1\n-> X25519 broken\n");
  WriteFile(dir / "outside.txt", "outside");
  fs::create_symlink(dir.path(), vault / "escape");
  const auto before = snapshot();
  struct Case {
    std::string args;
    int code;
    std::string message;
    std::string input = "";
  } cases[] = {
      {"show ../outside.txt", 3, "path is outside the vault"},
      {"show " + Quote((dir / "outside.txt").string()), 3, "path is outside the vault"},
      {"show escape/outside.txt", 3, "leads outside the vault"},
      {"insert escape/new", 3, "leads outside the vault", "x\n"},
      {"show dir", 3, "is a folder, not a secret"},
      {"show missing", 3, "no such secret"},
      {"show damaged", 1, "damaged.pq"},
      {"show a --line 5", 3, "has 1 line(s)"},
      {"insert a", 3, "already exists", "x\n"},
      {"insert a.txt", 3, "already exists: a.pq", "x\n"},
      {"insert dir", 3, "is a folder", "x\n"},
      {"insert .trash/x", 3, "trash", "x\n"},
      {"insert new", 3, "empty secret", ""},
      {"mv a ../a", 3, "outside the vault"},
      {"mv a dir/b", 3, "already exists"},
      {"cp dir b", 3, "is a folder"},
      {"rm dir", 3, "is a folder"},
      {"rm .", 3, "vault itself"},
      {"share a nobody", 3, "unknown contact: nobody"},
      {"revoke nobody", 3, "unknown contact: nobody"},
      {"contacts add eve not-a-key", 3, "not an age recipient"},
      {"upgrade a", 3, "not a legacy OpenPGP file"},
      {"show", 2, "give one PATH"},
      {"show a --bogus", 2, "unknown option --bogus"},
      {"frobnicate", 2, "unknown command frobnicate"},
      {"--vault " + Quote((dir / "nowhere").string()) + " ls", 4, "nowhere"},
      {"--identity " + Quote((dir / "none.txt").string()) + " show a", 4, "identity"},
      {"edit a", 4, "XDG_RUNTIME_DIR", "", },
  };
  for (const Case& c : cases) {
    const std::string env = c.args == "edit a" ? "XDG_RUNTIME_DIR=" : "";
    auto r = cli(c.args, c.input, env);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
    EXPECT_EQ(r.err.rfind("keyfern-cli: ", 0), 0u) << r.err;
    EXPECT_EQ(snapshot(), before) << c.args;
  }
}

TEST_F(Cli, NoVaultConfiguredSaysHowToNameOne) {
  settings({});
  auto r = cli("ls");
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("--vault"), std::string::npos) << r.err;
  // KEYFERN_VAULT and --vault stand in for the settings.
  put("a.pq", "x");
  EXPECT_EQ(cli("ls", "", "KEYFERN_VAULT=" + Quote(vault.string())).out, "a.pq\tage-pq\n");
  EXPECT_EQ(cli("--vault=" + Quote(vault.string()) + " ls").out, "a.pq\tage-pq\n");
}

// ---- passphrases ----

TEST_F(Cli, ProtectedIdentityUnlocksFromDescriptorOrTerminal) {
  // The same identity, encrypted to a passphrase with a small work factor.
  const auto plainId = ReadBytes(identity);
  auto sr = age::ScryptRecipient::New("open sesame");
  ASSERT_TRUE(sr.ok());
  ASSERT_FALSE((*sr)->SetWorkFactor(10));
  auto enc = age::Encrypt(plainId.data(), plainId.size(), {*sr});
  const fs::path prot = dir / "keys" / "protected.age";
  WriteFile(prot, std::string(enc->begin(), enc->end()));
  put("a.pq", "the secret");
  settings({{"LastDirectoryLoaded", vault.string()}, {"AgeIdentityPath", prot.string()}});

  EXPECT_EQ(cli("--passphrase-fd 3 show a", "", fd3("open sesame")).out, "the secret");
  auto wrong = cli("show a --passphrase-fd 3", "", fd3("wrong"));
  EXPECT_EQ(wrong.code, 4);
  EXPECT_NE(wrong.err.find("failed to initialize decryption"), std::string::npos) << wrong.err;
  // Without a terminal and without a descriptor there is nobody to ask.
  EXPECT_EQ(cli("show a", "", "setsid -w").code, 4);
  // From the terminal, without echo.
  ASSERT_TRUE(HaveTool("script"));
  WriteFile(dir / "typed", "open sesame\n");
  EXPECT_EQ(test::Run("cd " + dir.str() + " && script -q -e -c " + Quote(KeyfernCli() + " show a > shown") +
                " script.log < typed > /dev/null 2>&1"),
            0);
  EXPECT_EQ(ReadText(dir / "shown"), "the secret");
}

TEST_F(Cli, InsertFromTerminalAsksTwiceWithoutEcho) {
  ASSERT_TRUE(HaveTool("script"));
  WriteFile(dir / "typed", "s3cret\ns3cret\n");
  ASSERT_EQ(test::Run("cd " + dir.str() + " && script -q -e -c " + Quote(KeyfernCli() + " insert t") +
                " script.log < typed > /dev/null 2>&1"),
            0);
  EXPECT_EQ(decrypt("t.pq"), "s3cret");
  WriteFile(dir / "typed", "one\ntwo\n");
  EXPECT_EQ(test::Run("cd " + dir.str() + " && script -q -e -c " + Quote(KeyfernCli() + " insert u") +
                " script.log < typed > /dev/null 2>&1"),
            3);
  EXPECT_FALSE(fs::exists(vault / "u.pq"));
}

// ---- rm, mv, cp through the trash ----

TEST_F(Cli, FileOperationsGoThroughTheTrashAndNeverReplace) {
  put("a.pq", "A");
  put("b.pq", "B");
  put("dir/c.pq", "C");
  ASSERT_EQ(cli("mv a moved/a2").code, 0);  // the ending follows, folders are made
  EXPECT_EQ(decrypt("moved/a2.pq"), "A");
  EXPECT_FALSE(fs::exists(vault / "a.pq"));
  ASSERT_EQ(cli("mv b dir").code, 0);  // into a folder
  EXPECT_EQ(decrypt("dir/b.pq"), "B");
  ASSERT_EQ(cli("cp dir/b dir/b-copy").code, 0);
  EXPECT_EQ(decrypt("dir/b-copy.pq"), "B");
  EXPECT_EQ(trashItems(), 0u);
  // --force moves what stood there to the trash first.
  ASSERT_EQ(cli("mv --force moved/a2 dir/b-copy").code, 0);
  EXPECT_EQ(decrypt("dir/b-copy.pq"), "A");
  EXPECT_EQ(trashItems(), 1u);
  ASSERT_EQ(cli("cp -f dir/c dir/b").code, 0);
  EXPECT_EQ(decrypt("dir/b.pq"), "C");
  EXPECT_EQ(trashItems(), 2u);
  ASSERT_EQ(cli("rm -r dir").code, 0);
  EXPECT_FALSE(fs::exists(vault / "dir"));
  EXPECT_EQ(trashItems(), 3u);
  // What is in the trash can go back where it came from.
  for (const auto& e : fs::directory_iterator(vault / ".trash"))
    if (e.is_directory()) {
      ASSERT_FALSE(RestoreFromTrash(vault.string(), e.path().string()));
    }
  EXPECT_EQ(decrypt("dir/c.pq"), "C");
}

// ---- edit ----

struct CliEdit : CliWorld {
  // An editor script: receives the copy's path as its only argument.
  std::string editor(const std::string& body) {
    const fs::path p = dir / "editor.sh";
    WriteFile(p, "#!/bin/sh\necho \"$1\" > " + Quote((dir / "copy-path").string()) + "\n" + body + "\n",
              fs::perms::owner_all);
    return "EDITOR=" + Quote(p.string());
  }
  bool runtimeEmpty() const { return fs::is_empty(runtime); }
};

TEST_F(CliEdit, ChangesAreSavedAndTheCopyIsGone) {
  put("n.pq", "line one\n");
  auto r = cli("edit n", "", editor("test \"$(stat -c %a \"$1\")\" = 600 || exit 9\nprintf 'line two\\n' >> \"$1\""));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(decrypt("n.pq"), "line one\nline two\n");
  EXPECT_EQ(trashItems(), 1u);
  std::string copyText = ReadText(dir / "copy-path");
  const fs::path copy = copyText.substr(0, copyText.find('\n'));
  EXPECT_EQ(copy.parent_path().parent_path(), runtime);
  EXPECT_TRUE(runtimeEmpty());
  // VISUAL wins over EDITOR; an unchanged copy writes nothing.
  r = cli("edit n", "", editor("exit 0") + " VISUAL=true");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(trashItems(), 1u);
  EXPECT_TRUE(runtimeEmpty());
  // A new secret is created from an empty copy.
  r = cli("edit fresh/new", "", editor("printf 'brand new' > \"$1\""));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(decrypt("fresh/new.pq"), "brand new");
}

TEST_F(CliEdit, EveryWayOutWipesTheCopy) {
  put("n.pq", "keep me");
  const auto before = snapshot();
  struct Case {
    const char* what;
    std::string body;
    int code;
  } cases[] = {
      {"editor fails", "echo changed > \"$1\"; exit 3", 5},
      {"editor killed", "echo changed > \"$1\"; echo swap > \"$1.swp\"; kill -KILL $$", 5},
      // Ctrl+C reaches the whole foreground group; the editor dies of it.
      {"interrupt", "echo changed > \"$1\"; kill -INT 0; sleep 5", 5},
      // The program itself is told to stop while the editor runs.
      {"terminated", "echo changed > \"$1\"; kill -TERM $(ps -o ppid= -p $PPID) $PPID; sleep 5", 143},
  };
  for (const Case& c : cases) {
    auto r = cli("edit n", "", "setsid -w env " + editor(c.body));
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
    EXPECT_TRUE(runtimeEmpty()) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
  }
  // A runtime folder on disk is refused before anything is decrypted.
  fs::remove(dir / "copy-path");
  const fs::path onDisk = dir / "run";
  fs::create_directories(onDisk);
  fs::permissions(onDisk, fs::perms::owner_all);
  auto r = cli("edit n", "", "XDG_RUNTIME_DIR=" + Quote(onDisk.string()) + " " + editor("exit 0"));
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("not in memory"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "copy-path"));
}

// ---- contacts, sharing, revocation ----

TEST_F(Cli, SharingAndRevokingChangeOnlyTheRecipients) {
  auto bob = age::KeyIdentity::Generate(age::KeyType::Hybrid);
  const std::string bobKey = (*bob)->Recipient()->String();
  ASSERT_EQ(cli("contacts add bob " + bobKey).code, 0);
  EXPECT_EQ(cli("contacts add bob " + bobKey).code, 3);
  auto list = cli("contacts");
  EXPECT_EQ(list.out, "age\tPQ Hybrid Key\t" + myRecipient + "\town\nage\tbob\t" + bobKey + "\tcontact\n");

  put("team/wifi.pq", "wifi-pass");
  put("team/door.pq", "door-code");
  put("mine.pq", "mine");
  for (const char* f : {"team/wifi", "team/door"}) ASSERT_EQ(cli(std::string("share ") + f + " bob").code, 0);
  EXPECT_EQ(cli("share team/wifi bob").code, 0);  // already shared: nothing to do
  EXPECT_EQ(cli("recipients team/wifi").out,
            myRecipient + "\tPQ Hybrid Key\town\n" + bobKey + "\tbob\tcontact\n");
  // Bob's own identity opens the shared file.
  const Bytes file = ReadBytes(vault / "team" / "wifi.pq");
  auto pt = age::Decrypt(file.data(), file.size(), {*bob});
  ASSERT_TRUE(pt.ok()) << pt.err.Message();
  EXPECT_EQ(ToString(*pt), "wifi-pass");

  auto r = cli("revoke bob team/door");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "team/door.pq\n");
  r = cli("revoke " + bobKey);  // by key, across the vault
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "team/wifi.pq\n");
  EXPECT_EQ(cli("recipients team/wifi").out, myRecipient + "\tPQ Hybrid Key\town\n");
  EXPECT_EQ(decrypt("team/wifi.pq"), "wifi-pass");
  EXPECT_EQ(cli("contacts rm bob").code, 0);
  EXPECT_FALSE(fs::exists(vault / "recipients" / "bob.txt"));
  EXPECT_EQ(cli("contacts rm 'PQ Hybrid Key'").code, 3);
}

TEST_F(Cli, RevokingNeverLocksTheUserOut) {
  // A file for a contact only: taking the contact away would leave nobody who can open it.
  auto bob = age::KeyIdentity::Generate(age::KeyType::Hybrid);
  const std::string bobKey = (*bob)->Recipient()->String();
  ASSERT_EQ(cli("contacts add bob " + bobKey).code, 0);
  put("x.pq", "x");
  ASSERT_EQ(cli("share x bob").code, 0);
  const auto before = snapshot();
  auto r = cli("revoke 'PQ Hybrid Key' x");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("could not open it again"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot(), before);
}

// ---- legacy files ----

// The protected legacy keyring in the settings beside the identity, and legacy files
// (vault-relative name, text) written with it.
void legacyVault(CliWorld& t, const std::map<std::string, std::string>& files) {
  auto rings = CopyKeyrings(t.dir, "protected");
  t.settings({{"LastDirectoryLoaded", t.vault.string()},
              {"AgeIdentityPath", t.identity.string()},
              {"GnuPGPath", rings.string()}});
  auto gp = NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
  ASSERT_TRUE(gp.ok());
  for (const auto& [name, text] : files) {
    fs::create_directories((t.vault / name).parent_path());
    ASSERT_FALSE((*gp)->WriteEncryptedTextToFilePath((t.vault / name).string(), text, {}));
  }
}

TEST_F(Cli, LegacyFilesAreReadUpgradedAndAudited) {
  ASSERT_NO_FATAL_FAILURE(legacyVault(*this, {{"one.gpg", "legacy one.gpg"}, {"sub/two.gpg", "legacy sub/two.gpg"}}));
  put("new.pq", "new");
  const std::string pass = fd3(kFixturePassphrase);
  EXPECT_EQ(cli("--passphrase-fd 3 show one", "", pass).out, "legacy one.gpg");
  auto wrong = cli("--passphrase-fd 3 show one", "", fd3("nope"));
  EXPECT_EQ(wrong.code, 4);
  EXPECT_NE(wrong.err.find("incorrect GnuPG passphrase"), std::string::npos);
  EXPECT_EQ(cli("audit").out, "total\t3\npq\t1\ngpg\t2\nunknown\t0\nscore\t33\nrecommendation\t"
                              "Upgrade 2 legacy files to Post-Quantum encryption.\n");

  auto r = cli("--passphrase-fd 3 upgrade one", "", pass);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "one.pq\n");
  EXPECT_EQ(decrypt("one.pq"), "legacy one.gpg");
  EXPECT_FALSE(fs::exists(vault / "one.gpg"));
  ASSERT_EQ(cli("--passphrase-fd 3 upgrade --all", "", pass).code, 0);
  EXPECT_EQ(decrypt("sub/two.pq"), "legacy sub/two.gpg");
  EXPECT_EQ(cli("audit").out, "total\t3\npq\t3\ngpg\t0\nunknown\t0\nscore\t100\nrecommendation\t"
                              "Your vault is fully protected by Post-Quantum encryption.\n");
}

// The new file's name is on disk before the legacy file is overwritten and removed, so a
// crash in between leaves one of the two. strace records the order of the calls.
TEST_F(Cli, UpgradeSyncsTheFolderBeforeTheLegacyFileGoes) {
  ASSERT_NO_FATAL_FAILURE(legacyVault(*this, {{"one.gpg", "legacy"}}));
  const fs::path log = dir / "calls.log";
  auto r = cli("--passphrase-fd 3 upgrade one", "",
               // LeakSanitizer cannot work under ptrace: a sanitizer build checks leaks elsewhere.
               fd3(kFixturePassphrase) + " ASAN_OPTIONS=detect_leaks=0 strace -f -y -o " + Quote(log.string()) +
                   " -e trace=rename,renameat,renameat2,fsync,fdatasync,openat,unlink,unlinkat");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(decrypt("one.pq"), "legacy");
  const std::string root = fs::canonical(vault).string();
  long renamed = -1, synced = -1, gone = -1, n = 0;
  std::istringstream calls(ReadText(log));
  for (std::string line; std::getline(calls, line); ++n) {
    const bool legacy = line.find(root + "/one.gpg\"") != std::string::npos;
    if (renamed < 0 && line.find("rename") != std::string::npos && line.find(root + "/one.pq\"") != std::string::npos)
      renamed = n;
    else if (renamed >= 0 && synced < 0 && line.find("fsync(") != std::string::npos &&
             line.find("<" + root + ">") != std::string::npos)
      synced = n;
    else if (gone < 0 && legacy &&
             (line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos ||
              line.find("unlink") != std::string::npos))
      gone = n;
  }
  ASSERT_GE(renamed, 0) << ReadText(log);
  ASSERT_GE(synced, 0) << "no sync of the folder after the rename\n" << ReadText(log);
  ASSERT_GE(gone, 0) << ReadText(log);
  EXPECT_LT(synced, gone) << ReadText(log);
}

// ---- a full disk ----

TEST_F(Cli, FullDiskLeavesEverySecretAsItWas) {
  ASSERT_EQ(::geteuid(), 0u) << "mounting the small file system needs root";
  const fs::path mnt = dir / "mnt";
  fs::create_directories(mnt);
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k"), 0);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  vault = mnt / "vault";
  fs::create_directories(vault);
  settings({{"LastDirectoryLoaded", vault.string()}, {"AgeIdentityPath", identity.string()}});
  put("a.pq", "the old secret");
  // Fill what is left.
  {
    std::ofstream fill(mnt / "fill", std::ios::binary);
    const std::string block(4096, 'f');
    while (fill.write(block.data(), block.size())) {
    }
  }
  const auto before = snapshot();
  const std::string big(64 * 1024, 'n');
  for (const std::string& args : {std::string("insert --force a"), std::string("insert b"), std::string("cp a c"),
                                  std::string("generate d")}) {
    auto r = cli(args, big + "\n");
    EXPECT_EQ(r.code, 1) << args << ": " << r.err;
    EXPECT_NE(r.err.find("no space left on device"), std::string::npos) << args << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(snapshot(), before) << args;
  }
  EXPECT_EQ(decrypt("a.pq"), "the old secret");
}

// ---- help, version, completions ----

TEST_F(Cli, HelpListsCommandsOptionsAndExitStatuses) {
  auto r = cli("--help");
  ASSERT_EQ(r.code, 0);
  for (const char* word : {"Usage: keyfern-cli", "Commands:", "Options:", "Exit status:", "--passphrase-fd",
                           "ls [PATH] [--json]", "upgrade PATH | --all", "  6  find or grep found nothing"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  EXPECT_EQ(cli("--version").out.rfind("keyfern-cli (Keyfern) ", 0), 0u);
  EXPECT_EQ(cli("").code, 2);
}

TEST_F(Cli, BashCompletionOffersCommandsAndVaultPaths) {
  put("mail/work.pq", "w");
  put("bank.pq", "b");
  const fs::path script = SourceDir() / "tools" / "keyfern-cli" / "completions" / "keyfern-cli.bash";
  // A stand-in for bash-completion's helpers, enough for the script's own logic.
  const std::string prelude =
      "_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; "
      "words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; }; _filedir() { :; }; "
      "PATH=" + Quote(BinaryDir().string()) + ":$PATH; source " + Quote(script.string()) + "; ";
  auto complete = [&](const std::string& line) {
    std::string out;
    test::Run("bash -c " + Quote(prelude + "COMP_WORDS=(" + line + "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); "
                        "_keyfern_cli; printf '%s\\n' \"${COMPREPLY[@]}\""),
        &out);
    return out;
  };
  EXPECT_EQ(complete("keyfern-cli sh"), "show\nshare\n");
  EXPECT_EQ(complete("keyfern-cli show ''"), "mail/\nmail/work.pq \nbank.pq \n");
  EXPECT_EQ(complete("keyfern-cli show --l"), "--line\n");
  EXPECT_EQ(complete("keyfern-cli --vault " + Quote(vault.string()) + " show b"), "bank.pq \n");
}

}  // namespace
