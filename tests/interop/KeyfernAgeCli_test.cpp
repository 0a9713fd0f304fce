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
