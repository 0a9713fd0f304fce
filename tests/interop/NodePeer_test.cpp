// SPDX-License-Identifier: GPL-3.0-or-later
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

TEST_F(NodeInterop, HybridBothWays) {
  // Node's identity and recipient strings, used by our tool.
  std::string nodeId = Trim(MustRun(NodePeer() + " keygen-pq"));
  std::string nodeRecipient = Trim(MustRun(NodePeer() + " to-recipient " + nodeId));
  ASSERT_EQ(nodeRecipient.size(), 1959u);
  MustRun(KeyfernAge() + " -r " + nodeRecipient + " -o " + p("a.age") + " " + p("plain.txt"));
  EXPECT_EQ(MustRun(NodePeer() + " decrypt " + nodeId + " < " + p("a.age")), plain);
  WriteFile(dir / "node.key", "# node\n" + nodeId + "\n");
  EXPECT_EQ(Trim(MustRun(KeyfernAge() + " keygen -y " + p("node.key"))), nodeRecipient);
  WriteFile(dir / "b.age", MustRun(NodePeer() + " encrypt " + nodeRecipient + " < " + p("plain.txt")));
  EXPECT_EQ(MustRun(KeyfernAge() + " -d -i " + p("node.key") + " " + p("b.age")), plain);

  // Our identity and recipient strings, used by node.
  MustRun(KeyfernAge() + " keygen --pq -o " + p("kf.key") + " 2>/dev/null");
  std::string text = ReadText(dir / "kf.key");
  std::string kfId = Trim(text.substr(text.find("AGE-SECRET-KEY-PQ-1")));
  std::string kfRecipient = Trim(MustRun(KeyfernAge() + " keygen -y " + p("kf.key")));
  EXPECT_EQ(Trim(MustRun(NodePeer() + " to-recipient " + kfId)), kfRecipient);
  WriteFile(dir / "c.age", MustRun(NodePeer() + " encrypt " + kfRecipient + " < " + p("plain.txt")));
  EXPECT_EQ(MustRun(KeyfernAge() + " -d -i " + p("kf.key") + " " + p("c.age")), plain);
  MustRun(KeyfernAge() + " -r " + kfRecipient + " -r " + nodeRecipient + " -o " + p("d.age") + " " + p("plain.txt"));
  EXPECT_EQ(MustRun(NodePeer() + " decrypt " + kfId + " < " + p("d.age")), plain);
  EXPECT_EQ(MustRun(NodePeer() + " decrypt " + nodeId + " < " + p("d.age")), plain);
  // Our library reads node's file with a parsed identity file.
  auto ids = age::IdentityFile::Parse(ReadText(dir / "node.key"));
  ASSERT_TRUE(ids.ok());
  Bytes file = ReadBytes(dir / "b.age");
  auto pt = age::Decrypt(file.data(), file.size(), age::AsIdentities(*ids));
  ASSERT_TRUE(pt.ok()) << pt.err.Message();
  EXPECT_EQ(ToString(*pt), plain);
  // The tool refuses to mix post-quantum and classic recipients.
  std::string classic = Trim(MustRun(NodePeer() + " to-recipient " + Trim(MustRun(NodePeer() + " keygen-x25519"))));
  EXPECT_NE(test::Run(KeyfernAge() + " -r " + kfRecipient + " -r " + classic + " -o " + p("e.age") + " " + p("plain.txt") + " 2>/dev/null"), 0);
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
