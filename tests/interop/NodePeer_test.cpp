// Interoperability with the npm age-encryption package under Node.js, in both directions.
#include <gtest/gtest.h>

#include "InteropSupport.h"
#include "age/Age.h"

using namespace keyfern;
using namespace keyfern::test;

namespace {

class NodeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireTools({"node"});
    ASSERT_TRUE(fs::exists(SourceDir() / "tests" / "interop" / "node_modules" / "age-encryption"))
        << "run scripts/setup.sh to install the npm peer";
    for (int i = 0; i < 9000; ++i) plain += "secret " + std::to_string(i) + "\n";  // two chunks
    WriteFile(dir / "plain.txt", plain);
  }
  std::string p(const char* name) { return (dir / name).string(); }
  TempDir dir;
  std::string plain;
};

TEST_F(NodeInterop, X25519BothWays) {
  std::string nodeId = Trim(MustRun(NodePeer() + " keygen-x25519"));
  std::string nodeRecipient = Trim(MustRun(NodePeer() + " to-recipient " + nodeId));
  MustRun(KeyfernAge() + " -r " + nodeRecipient + " -o " + p("a.age") + " " + p("plain.txt"));
  EXPECT_EQ(MustRun(NodePeer() + " decrypt " + nodeId + " < " + p("a.age")), plain);

  MustRun(KeyfernAge() + " keygen -o " + p("kf.key") + " 2>/dev/null");
  std::string kfRecipient = Trim(MustRun(KeyfernAge() + " keygen -y " + p("kf.key")));
  EXPECT_EQ(Trim(MustRun(NodePeer() + " to-recipient " + ReadText(dir / "kf.key").substr(ReadText(dir / "kf.key").find("AGE-SECRET")))), kfRecipient);
  WriteFile(dir / "b.age", MustRun(NodePeer() + " encrypt " + kfRecipient + " < " + p("plain.txt")));
  EXPECT_EQ(MustRun(KeyfernAge() + " -d -i " + p("kf.key") + " " + p("b.age")), plain);
  // The node identity string works in our identity file.
  WriteFile(dir / "node.key", "# from node\n" + nodeId + "\n");
  EXPECT_EQ(MustRun(KeyfernAge() + " -d -i " + p("node.key") + " " + p("a.age")), plain);
}

TEST_F(NodeInterop, PassphraseBothWays) {
  WriteFile(dir / "n.age", MustRun(NodePeer() + " encrypt-passphrase pw 12 < " + p("plain.txt")));
  auto id = age::ScryptIdentity::New("pw");
  Bytes file = ReadBytes(dir / "n.age");
  auto pt = age::Decrypt(file.data(), file.size(), {*id});
  ASSERT_TRUE(pt.ok()) << pt.err.Message();
  EXPECT_EQ(ToString(*pt), plain);

  auto r = age::ScryptRecipient::New("pw");
  ASSERT_FALSE((*r)->SetWorkFactor(12));
  auto ct = age::Encrypt(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), {*r});
  ASSERT_TRUE(ct.ok());
  WriteFile(dir / "k.age", *ct);
  EXPECT_EQ(MustRun(NodePeer() + " decrypt pass:pw < " + p("k.age")), plain);
}

}  // namespace
