// SPDX-License-Identifier: GPL-3.0-or-later
// keyfern-cli import, run as a whole program on databases made by keepassxc-cli and on
// exports; every imported secret is read back with keyfern-age.
#include <gtest/gtest.h>

#include "CliSupport.h"

namespace keyfern::test {
namespace {

struct CliImport : CliWorld {
  fs::path fixtures = FixturesDir() / "import";

  // keepassxc-cli makes a database from the test XML (password "secret", or a key file).
  fs::path makeDb(const std::string& name, bool password, const std::string& keyFile = "") {
    EXPECT_TRUE(HaveTool("keepassxc-cli")) << "keepassxc-cli (package keepassxc) is needed";
    const fs::path db = dir / name;
    std::string cmd = password ? "printf 'secret\\nsecret\\n' | keepassxc-cli import -q -p" : "keepassxc-cli import -q";
    if (!keyFile.empty()) cmd += " --set-key-file " + Quote(keyFile);
    cmd += " " + Quote((fixtures / "keepass-source.xml").string()) + " " + Quote(db.string());
    if (!password) cmd += " </dev/null";
    std::string out;
    EXPECT_EQ(test::Run(cmd + " 2>&1", &out), 0) << out;
    return db;
  }
  std::string age(const std::string& rel) {
    std::string out;
    EXPECT_EQ(test::Run((BinaryDir() / "keyfern-age").string() + " -d -i " + Quote(identity.string()) + " " +
                            Quote((vault / rel).string()),
                        &out),
              0)
        << rel;
    return out;
  }
};

TEST_F(CliImport, KeePassDatabaseIntoAFolder) {
  const fs::path db = makeDb("db.kdbx", true);
  const std::string before = ReadText(db);
  CliRun r = cli("import " + Quote(db.string()) + " --into keepass --yes --passphrase-fd 3", "", fd3("secret"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(age("keepass/Email/GitHub.pq"),
            "gh-pa$$ wörd\nuser: alice\nurl: https://github.com/login\nurl: https://gist.github.com\n"
            "recovery code: ABCD-EFGH\n"
            "otpauth://totp/GitHub:alice?secret=GEZDGNBVGY3TQOJQ&period=30&digits=6&issuer=GitHub\n"
            "first line\nsecond line");
  EXPECT_EQ(age("keepass/Email/Shop.pq"), "shop-one");
  EXPECT_EQ(age("keepass/Email/Shop (2).pq"), "shop-two");
  EXPECT_EQ(age("keepass/Email/Work/Mail-Server.pq"), "smtp-pw\nuser: bob");
  EXPECT_EQ(age("keepass/hidden.pq"), "dot");
  EXPECT_FALSE(fs::exists(vault / "keepass/Recycle Bin"));
  // Through a pipe: one record per written file; the source is untouched.
  EXPECT_NE(r.out.find("written\tkeepass/Email/GitHub.pq\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("skip\tRecycle Bin/Old\tin the recycle bin\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("attachment\tkeepass/Email/GitHub: 1 attachment not imported (readme.txt)\n"),
            std::string::npos);
  EXPECT_EQ(ReadText(db), before);

  // A second import of the same database clashes with every name: renamed by default,
  // replaced on request, the replaced ones in the trash.
  r = cli("import " + Quote(db.string()) + " --into keepass --yes --on-clash replace --passphrase-fd 3", "",
          fd3("secret"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("replace\tkeepass/Bank.pq\n"), std::string::npos) << r.out;
  EXPECT_EQ(trashItems(), 6u);
  EXPECT_FALSE(fs::exists(vault / "keepass/Bank (2).pq"));
}

TEST_F(CliImport, KeyFileAndWrongKeys) {
  WriteFile(dir / "db.key", "a key file of any content\n");
  const fs::path db = makeDb("keyed.kdbx", false, (dir / "db.key").string());
  CliRun r = cli("import " + Quote(db.string()) + " --yes --no-password --key-file " + Quote((dir / "db.key").string()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(age("Bank.pq").substr(0, 21), "b4nk & \"quotes\" <ok>\n");

  const auto before = snapshot();
  r = cli("import " + Quote(db.string()) + " --yes --passphrase-fd 3 --key-file " + Quote((dir / "db.key").string()), "",
          fd3("not needed"));
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("wrong password or key file"), std::string::npos) << r.err;
  const fs::path pwDb = makeDb("pw.kdbx", true);
  r = cli("import " + Quote(pwDb.string()) + " --yes --passphrase-fd 3", "", fd3("Secret"));
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "keyfern-cli: " + pwDb.string() + ": wrong password or key file\n");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(CliImport, PreviewOnlyThenImportWithoutATerminal) {
  const auto before = snapshot();
  CliRun r = cli("import --dry-run " + Quote((fixtures / "bitwarden.json").string()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("new\tSocial/Mastodon.pq\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("new\tWork/Servers/db1.pq\n"), std::string::npos) << r.out;
  EXPECT_EQ(snapshot(), before);
  // Without a terminal to ask on, the run itself is the confirmation.
  r = cli("import " + Quote((fixtures / "bitwarden.json").string()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(age("Social/Mastodon.pq").rfind("t00t,\"pw\"\n", 0), 0u);
}

TEST_F(CliImport, DatabasePasswordFromAPipeWithoutATerminal) {
  const fs::path db = makeDb("db.kdbx", true);
  // setsid: no controlling terminal, as in a service or a CI job.
  CliRun r = cli("import " + Quote(db.string()) + " --into kp", "secret\n", "setsid");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(age("kp/Email/Shop.pq"), "shop-one");
}

TEST_F(CliImport, PlaintextExportIsDeletedOnlyWhenAsked) {
  fs::copy_file(fixtures / "chrome.csv", dir / "passwords.csv");
  CliRun r = cli("import --yes " + Quote((dir / "passwords.csv").string()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "passwords.csv"));
  EXPECT_EQ(age("example.org.pq"), "ch,rome\nuser: erin\nurl: https://example.org/login");
  r = cli("import --yes --on-clash skip --delete-source " + Quote((dir / "passwords.csv").string()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / "passwords.csv"));
}

TEST_F(CliImport, MisnamedOrUnknownSourcesAreRefused) {
  const auto before = snapshot();
  CliRun r = cli("import --yes --format chrome-csv " + Quote((fixtures / "bitwarden.json").string()));
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("the file is Bitwarden JSON, not Chrome CSV"), std::string::npos) << r.err;
  WriteFile(dir / "notes.txt", "just some text\nwith lines\n");
  r = cli("import --yes " + Quote((dir / "notes.txt").string()));
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("the format of the file is not recognised"), std::string::npos) << r.err;
  r = cli("import --yes --format nonsense x");
  EXPECT_EQ(r.code, 2);
  r = cli("import --yes --into ../elsewhere " + Quote((fixtures / "chrome.csv").string()));
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(snapshot(), before);
}

TEST_F(CliImport, HelpAndCompletionKnowTheCommand) {
  auto r = cli("--help");
  EXPECT_NE(r.out.find("import [--format F] SOURCE [--into FOLDER] [--dry-run]"), std::string::npos);
  const fs::path script = SourceDir() / "tools" / "keyfern-cli" / "completions" / "keyfern-cli.bash";
  const std::string prelude =
      "_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; "
      "words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; }; _filedir() { :; }; source " + Quote(script.string()) + "; ";
  auto complete = [&](const std::string& line) {
    std::string out;
    test::Run("bash -c " + Quote(prelude + "COMP_WORDS=(" + line + "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); "
                                 "_keyfern_cli; printf '%s\\n' \"${COMPREPLY[@]}\""),
              &out);
    return out;
  };
  EXPECT_EQ(complete("keyfern-cli imp"), "import\n");
  EXPECT_EQ(complete("keyfern-cli import --format bit"), "bitwarden-json\nbitwarden-csv\n");
  EXPECT_EQ(complete("keyfern-cli import --on-clash r"), "rename\nreplace\n");
}

}  // namespace
}  // namespace keyfern::test
