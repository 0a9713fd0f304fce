// SPDX-License-Identifier: GPL-3.0-or-later
// The keyfern-age command itself: exit statuses, errors on standard error, nothing secret
// printed, and no partial output left behind by a failed decryption.
#include <gtest/gtest.h>

#include "Bytes.h"
#include "InteropSupport.h"

using namespace keyfern;
using namespace keyfern::test;

namespace {

TEST(KeyfernAgeCli, FailuresExitNonZeroAndLeaveNoOutput) {
  RequireTools({});
  TempDir dir;
  std::string key = (dir / "k.key").string();
  MustRun(KeyfernAge() + " keygen -o " + key + " 2>/dev/null");
  std::string r = Trim(MustRun(KeyfernAge() + " keygen -y " + key));
  std::string big(300000, 'z');
  WriteFile(dir / "in", big);
  MustRun(KeyfernAge() + " -r " + r + " -o " + (dir / "f.age").string() + " " + (dir / "in").string());
  Bytes file = ReadBytes(dir / "f.age");
  Bytes truncated(file.begin(), file.end() - 100);
  WriteFile(dir / "trunc.age", truncated);
  std::string err;
  int rc = test::Run(KeyfernAge() + " -d -i " + key + " -o " + (dir / "out").string() + " " + (dir / "trunc.age").string() + " 2>&1", &err);
  EXPECT_NE(rc, 0);
  EXPECT_NE(err.find("keyfern-age: error:"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "out"));  // the verified chunks written before the error are removed

  const std::string failing[] = {
      KeyfernAge() + " -r age1notarecipient " + (dir / "in").string(),
      KeyfernAge() + " -d -i " + (dir / "missing").string() + " " + (dir / "f.age").string(),
      KeyfernAge() + " -d -i " + key + " " + (dir / "in").string(),
      KeyfernAge() + " --bogus",
      KeyfernAge() + " keygen -o " + key,  // never overwrites a key file
  };
  for (const auto& cmd : failing) EXPECT_NE(test::Run(cmd + " >/dev/null 2>&1"), 0) << cmd;
}

// Files larger than the copy buffer (1 MiB) go through it in several rounds: the result is age's,
// both ways, and a failure in a later round still ends the command without output.
TEST(KeyfernAgeCli, LargeFilesAgreeWithAgeAndFailCleanly) {
  RequireTools({"age", "age-keygen"});
  TempDir dir;
  const std::string key = (dir / "k.key").string();
  MustRun("age-keygen -o " + key + " 2>/dev/null");
  const std::string r = Trim(MustRun("age-keygen -y " + key));
  std::string big(3 * (1 << 20) + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919 + i / 65536) & 0xff);
  WriteFile(dir / "big", big);
  const std::string in = (dir / "big").string();
  const std::string ours = (dir / "ours.age").string(), theirs = (dir / "theirs.age").string();
  MustRun(KeyfernAge() + " -r " + r + " -o " + ours + " " + in);
  MustRun("age -r " + r + " -o " + theirs + " " + in);
  EXPECT_TRUE(MustRun("age -d -i " + key + " " + ours) == big);
  EXPECT_TRUE(MustRun(KeyfernAge() + " -d -i " + key + " " + theirs) == big);

  // Damage in the second buffer's worth of chunks, and a cut before the end.
  Bytes file = ReadBytes(ours);
  Bytes flipped = file;
  flipped[flipped.size() / 2] ^= 1;
  WriteFile(dir / "flipped.age", flipped);
  WriteFile(dir / "cut.age", Bytes(file.begin(), file.end() - 70000));
  for (const char* name : {"flipped.age", "cut.age"}) {
    const fs::path out = dir / (std::string(name) + ".out");
    std::string err;
    EXPECT_NE(test::Run(KeyfernAge() + " -d -i " + key + " -o " + out.string() + " " + (dir / name).string() + " 2>&1", &err), 0)
        << name;
    EXPECT_NE(err.find("keyfern-age: error:"), std::string::npos) << name;
    EXPECT_FALSE(fs::exists(out)) << name;
  }
}

TEST(KeyfernAgeCli, MalformedIdentityFileIsNamedButNotEchoed) {
  RequireTools({});
  TempDir dir;
  std::string key = (dir / "k.key").string();
  MustRun(KeyfernAge() + " keygen -o " + key + " 2>/dev/null");
  std::string text = ReadText(key);
  std::string secret = text.substr(text.find("AGE-SECRET-KEY-1"), 74);
  std::string broken = secret;
  broken[50] = broken[50] == 'Q' ? 'P' : 'Q';
  WriteFile(dir / "bad.key", "# c\n" + secret + "\n" + broken + "\n");
  std::string out;
  EXPECT_NE(test::Run(KeyfernAge() + " keygen -y " + (dir / "bad.key").string() + " 2>&1", &out), 0);
  EXPECT_NE(out.find("line 3"), std::string::npos) << out;
  EXPECT_EQ(out.find(secret.substr(16, 20)), std::string::npos);
  EXPECT_EQ(out.find(broken.substr(16, 20)), std::string::npos);
  // keygen prints only the public key on standard error.
  std::string err;
  ASSERT_EQ(test::Run(KeyfernAge() + " keygen -o " + (dir / "k2.key").string() + " 2>&1 >/dev/null", &err), 0);
  EXPECT_EQ(err.rfind("Public key: age1", 0), 0u) << err;
  EXPECT_EQ(err.find("AGE-SECRET-KEY"), std::string::npos);
}

}  // namespace
