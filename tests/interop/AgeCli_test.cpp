// SPDX-License-Identifier: GPL-3.0-or-later
// Interoperability with Debian's age command (X25519 and scrypt), in both directions: files,
// armoured files, identity files, recipient strings and recipient files.
#include <gtest/gtest.h>

#include "InteropSupport.h"
#include "age/Age.h"

using namespace keyfern;
using namespace keyfern::test;

namespace {

class AgeCli : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireTools({"age", "age-keygen", "script"});
    std::string data;
    for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i) + " of the plaintext\n";  // > 5 chunks
    WriteFile(dir / "plain.txt", data);
    plain = data;
    MustRun("age-keygen -o " + (dir / "age.key").string() + " 2>/dev/null");
    MustRun(KeyfernAge() + " keygen -o " + (dir / "kf.key").string() + " 2>/dev/null");
    ageRecipient = Trim(MustRun("age-keygen -y " + (dir / "age.key").string()));
    kfRecipient = Trim(MustRun(KeyfernAge() + " keygen -y " + (dir / "kf.key").string()));
  }
  std::string p(const char* name) { return (dir / name).string(); }

  TempDir dir;
  std::string plain, ageRecipient, kfRecipient;
};

TEST_F(AgeCli, KeyStringsAgreeBothWays) {
  EXPECT_EQ(Trim(MustRun("age-keygen -y " + p("kf.key"))), kfRecipient);
  EXPECT_EQ(Trim(MustRun(KeyfernAge() + " keygen -y " + p("age.key"))), ageRecipient);
  // Our key file follows age-keygen's layout.
  std::string text = ReadText(dir / "kf.key");
  EXPECT_EQ(text.rfind("# created: ", 0), 0u);
  EXPECT_NE(text.find("\n# public key: " + kfRecipient + "\nAGE-SECRET-KEY-1"), std::string::npos);
  EXPECT_EQ(fs::status(dir / "kf.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AgeCli, AgeReadsOurFiles) {
  MustRun(KeyfernAge() + " -r " + ageRecipient + " -o " + p("a.age") + " " + p("plain.txt"));
  EXPECT_EQ(MustRun("age -d -i " + p("age.key") + " " + p("a.age")), plain);
  MustRun(KeyfernAge() + " -a -r " + ageRecipient + " -o " + p("a.asc") + " " + p("plain.txt"));
  EXPECT_EQ(MustRun("age -d -i " + p("age.key") + " " + p("a.asc")), plain);
  // age uses our identity file for a file we made for our own key.
  MustRun(KeyfernAge() + " -r " + kfRecipient + " -o " + p("b.age") + " " + p("plain.txt"));
  EXPECT_EQ(MustRun("age -d -i " + p("kf.key") + " " + p("b.age")), plain);
  // A recipients file with both keys, read by us; each side opens the file with its own key.
  WriteFile(dir / "recipients.txt", "# team\n" + ageRecipient + "\n\n" + kfRecipient + "\n");
  MustRun(KeyfernAge() + " -R " + p("recipients.txt") + " -o " + p("c.age") + " " + p("plain.txt"));
  EXPECT_EQ(MustRun("age -d -i " + p("age.key") + " " + p("c.age")), plain);
  EXPECT_EQ(MustRun("age -d -i " + p("kf.key") + " " + p("c.age")), plain);
}

TEST_F(AgeCli, WeReadAgesFiles) {
  MustRun("age -r " + kfRecipient + " -o " + p("a.age") + " " + p("plain.txt"));
  EXPECT_EQ(MustRun(KeyfernAge() + " -d -i " + p("kf.key") + " " + p("a.age")), plain);
  MustRun("age -a -r " + kfRecipient + " -o " + p("a.asc") + " " + p("plain.txt"));
  EXPECT_EQ(MustRun(KeyfernAge() + " -d -i " + p("kf.key") + " " + p("a.asc")), plain);
  // Our library and tool use age's identity file.
  MustRun("age -r " + ageRecipient + " -o " + p("b.age") + " " + p("plain.txt"));
  EXPECT_EQ(MustRun(KeyfernAge() + " -d -i " + p("age.key") + " < " + p("b.age")), plain);
  auto ids = age::IdentityFile::Parse(ReadText(dir / "age.key"));
  ASSERT_TRUE(ids.ok()) << ids.err.Message();
  Bytes file = ReadBytes(dir / "b.age");
  auto pt = age::Decrypt(file.data(), file.size(), age::AsIdentities(*ids));
  ASSERT_TRUE(pt.ok()) << pt.err.Message();
  EXPECT_EQ(ToString(*pt), plain);
  // age's recipients file, read by age, for a file we open.
  WriteFile(dir / "recipients.txt", kfRecipient + "\n");
  MustRun("age -R " + p("recipients.txt") + " -o " + p("c.age") + " " + p("plain.txt"));
  EXPECT_EQ(MustRun(KeyfernAge() + " -d -i " + p("kf.key") + " " + p("c.age")), plain);
}

TEST_F(AgeCli, PassphrasesBothWays) {
  // Both tools read passphrases from the terminal.
  ASSERT_EQ(RunWithTerminal(dir, KeyfernAge() + " -p -o kf.age plain.txt", "correct horse\ncorrect horse\n"), 0);
  ASSERT_EQ(RunWithTerminal(dir, "age -d -o kf.out kf.age", "correct horse\n"), 0);
  EXPECT_EQ(ReadText(dir / "kf.out"), plain);
  ASSERT_EQ(RunWithTerminal(dir, "age -p -o age.age plain.txt", "correct horse\ncorrect horse\n"), 0);
  ASSERT_EQ(RunWithTerminal(dir, KeyfernAge() + " -d -o age.out age.age", "correct horse\n"), 0);
  EXPECT_EQ(ReadText(dir / "age.out"), plain);
  EXPECT_NE(RunWithTerminal(dir, KeyfernAge() + " -d -o wrong.out age.age", "battery staple\n"), 0);
  EXPECT_FALSE(fs::exists(dir / "wrong.out"));
  // The library's passphrase API on age's file, and age on the library's file.
  auto id = age::ScryptIdentity::New("correct horse");
  Bytes file = ReadBytes(dir / "age.age");
  auto pt = age::Decrypt(file.data(), file.size(), {*id});
  ASSERT_TRUE(pt.ok()) << pt.err.Message();
  EXPECT_EQ(ToString(*pt), plain);
  auto r = age::ScryptRecipient::New("tr0ub4dor");
  auto ct = age::Encrypt(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), {*r}, true);
  ASSERT_TRUE(ct.ok());
  WriteFile(dir / "lib.asc", *ct);
  ASSERT_EQ(RunWithTerminal(dir, "age -d -o lib.out lib.asc", "tr0ub4dor\n"), 0);
  EXPECT_EQ(ReadText(dir / "lib.out"), plain);
}

TEST_F(AgeCli, PassphraseProtectedIdentityFileFromAge) {
  // age encrypts our key file with a passphrase; we use it as an identity file.
  ASSERT_EQ(RunWithTerminal(dir, "age -p -o kf.key.age kf.key", "key pass\nkey pass\n"), 0);
  MustRun("age -r " + kfRecipient + " -o " + p("a.age") + " " + p("plain.txt"));
  ASSERT_EQ(RunWithTerminal(dir, KeyfernAge() + " -d -i kf.key.age -o a.out a.age", "key pass\n"), 0);
  EXPECT_EQ(ReadText(dir / "a.out"), plain);
  EXPECT_NE(RunWithTerminal(dir, KeyfernAge() + " -d -i kf.key.age -o b.out a.age", "not it\n"), 0);
  EXPECT_FALSE(fs::exists(dir / "b.out"));
}

}  // namespace
