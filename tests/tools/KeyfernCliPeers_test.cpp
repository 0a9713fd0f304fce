// SPDX-License-Identifier: GPL-3.0-or-later
// Secrets written by keyfern-cli open in the npm age-encryption package, and files that
// package writes open in keyfern-cli.
#include <gtest/gtest.h>

#include "CliSupport.h"

using namespace keyfern;
using namespace keyfern::test;

namespace {

struct CliNodePeer : CliWorld {
  std::string node() { return "node " + Quote((SourceDir() / "tests" / "interop" / "peer.mjs").string()); }
  void SetUp() override {
    CliWorld::SetUp();
    ASSERT_TRUE(HaveTool("node")) << "peer tool missing: node";
    ASSERT_TRUE(fs::exists(SourceDir() / "tests" / "interop" / "node_modules" / "age-encryption"))
        << "run scripts/setup.sh to install the npm peer";
  }
  std::string identityString() {
    const std::string text = ReadText(identity);
    const auto at = text.find("AGE-SECRET-KEY-PQ-1");
    return text.substr(at, text.find('\n', at) - at);
  }
  std::string must(const std::string& cmd) {
    std::string out;
    EXPECT_EQ(test::Run(cmd, &out), 0) << cmd;
    return out;
  }
};

TEST_F(CliNodePeer, BothWays) {
  // keyfern-cli writes, the peer reads with the same identity string.
  ASSERT_EQ(cli("insert --multiline web/site", "pw\nnotes\n").code, 0);
  EXPECT_EQ(must(node() + " decrypt " + identityString() + " < " + Quote((vault / "web/site.pq").string())),
            "pw\nnotes\n");

  // The peer writes for our recipient and a key of its own (no recipient-hint stanza).
  const std::string peerId = must(node() + " keygen-pq");
  const std::string peerKey = must(node() + " to-recipient " + peerId.substr(0, peerId.size() - 1));
  WriteFile(dir / "plain", "from the peer\nline two");
  WriteFile(vault / "peer.pq", must(node() + " encrypt " + myRecipient + " " + peerKey.substr(0, peerKey.size() - 1) +
                                    " < " + Quote((dir / "plain").string())));
  EXPECT_EQ(cli("show peer").out, "from the peer\nline two");
  EXPECT_EQ(cli("show peer --line 2").out, "line two\n");
  EXPECT_EQ(cli("ls").out, "web/\tfolder\nweb/site.pq\tage-pq\npeer.pq\tage-pq\n");
  // Without the hint the own key is still found by its stanza.
  EXPECT_EQ(cli("recipients peer").out, myRecipient + "\tPQ Hybrid Key\town\n");
  // Saving it again through keyfern-cli keeps what the file lists and stays readable there.
  ASSERT_EQ(cli("generate peer 20 --in-place").code, 0);
  const std::string back = must(node() + " decrypt " + identityString() + " < " + Quote((vault / "peer.pq").string()));
  EXPECT_EQ(back.substr(20), "\nfrom the peer\nline two");
}

}  // namespace
