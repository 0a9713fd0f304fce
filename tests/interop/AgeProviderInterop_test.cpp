// SPDX-License-Identifier: GPL-3.0-or-later
// The age provider against real peers: Debian's age (X25519, scrypt) and the npm
// age-encryption package (hybrid). Files we write, hint stanza included, open there with the
// same identity; identities and files made there open here.
#include "AgeProvider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InteropSupport.h"

using namespace keyfern;
using namespace keyfern::test;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

class AgeProviderInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"age", "age-keygen", "node", "script"}) ASSERT_TRUE(HaveTool(t)) << "peer tool missing: " << t;
    root = (dir / "vault").string();
    fs::create_directories(root);
  }
  std::string p(const std::string& name) const { return (dir / name).string(); }
  std::shared_ptr<AgeProvider> Load(const std::string& path, const std::string& passphrase = "") {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    auto r = NewAgeProvider(path, passphrase);
    EXPECT_TRUE(r.ok()) << r.err.Message();
    return r.value;
  }
  // A contact, so the hint stanza names more than the own key.
  std::string AddContact(std::shared_ptr<AgeProvider>& prov, const std::string& gen) {
    std::string contact = Trim(MustRun(NodePeer() + " to-recipient " + Trim(MustRun(NodePeer() + " " + gen))));
    prov->SetVaultRoot(root);
    EXPECT_FALSE(prov->AddRecipient("friend", contact));
    return contact;
  }

  TempDir dir;
  std::string root;
};

TEST_F(AgeProviderInterop, X25519WithDebianAge) {
  MustRun("age-keygen -o " + p("key.txt") + " 2>/dev/null");
  const std::string own = Trim(MustRun("age-keygen -y " + p("key.txt")));
  auto prov = Load(p("key.txt"));
  ASSERT_TRUE(prov);
  EXPECT_THAT(prov->GetRecipients(), ElementsAre(own));
  const std::string contact = AddContact(prov, "keygen-x25519");

  // Ours -> age, with the hint stanza in the header.
  ASSERT_FALSE(prov->WriteEncryptedTextToFilePath(p("ours.pq"), "from keyfern\n", {own, contact}));
  EXPECT_NE(ReadText(p("ours.pq")).find("\n-> keyfern " + own + " " + contact + "\ndjE\n---"), std::string::npos);
  EXPECT_EQ(MustRun("age -d -i " + p("key.txt") + " " + p("ours.pq")), "from keyfern\n");

  // age -> ours.
  WriteFile(p("plain.txt"), "from age\n");
  MustRun("age -r " + own + " -o " + p("theirs.age") + " " + p("plain.txt"));
  auto plain = prov->ReadEncryptedTextFromFile(p("theirs.age"), "");
  ASSERT_TRUE(plain.ok()) << plain.err.Message();
  EXPECT_EQ(plain.value, "from age\n");
  auto meta = prov->GetFileMetadata(p("theirs.age"));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->SecurityStatus, "Classical Secure (X25519)");
  EXPECT_THAT(meta->Recipients, ElementsAre("Personal Age Key"));
}

TEST_F(AgeProviderInterop, HybridWithNpmPeer) {
  const std::string id = Trim(MustRun(NodePeer() + " keygen-pq"));
  const std::string own = Trim(MustRun(NodePeer() + " to-recipient " + id));
  WriteFile(p("key.txt"), "# made by age-encryption\n" + id + "\n");
  auto prov = Load(p("key.txt"));
  ASSERT_TRUE(prov);
  EXPECT_THAT(prov->GetRecipients(), ElementsAre(own));
  const std::string contact = AddContact(prov, "keygen-pq");

  ASSERT_FALSE(prov->WriteEncryptedTextToFilePath(p("ours.pq"), "post-quantum\n", {own, contact}));
  EXPECT_EQ(MustRun(NodePeer() + " decrypt " + id + " < " + p("ours.pq")), "post-quantum\n");
  auto meta = prov->GetFileMetadata(p("ours.pq"));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->SecurityStatus, "Post-Quantum Protected (ML-KEM-768)");
  EXPECT_THAT(meta->Recipients, ElementsAre("PQ Hybrid Key", "friend"));

  WriteFile(p("plain.txt"), "from node\n");
  MustRun(NodePeer() + " encrypt " + own + " < " + p("plain.txt") + " > " + p("theirs.age"));
  auto plain = prov->ReadEncryptedTextFromFile(p("theirs.age"), "");
  ASSERT_TRUE(plain.ok()) << plain.err.Message();
  EXPECT_EQ(plain.value, "from node\n");
}

// A generated identity (protected and plain) is one the peer can use.
TEST_F(AgeProviderInterop, GeneratedIdentityWorksWithNpmPeer) {
  ASSERT_FALSE(GeneratePQIdentity(p("gen.txt"), ""));
  const std::string text = ReadText(p("gen.txt"));
  const std::string id = Trim(text.substr(text.rfind('\n', text.size() - 2) + 1));
  ASSERT_THAT(id, StartsWith("AGE-SECRET-KEY-PQ-1"));
  auto prov = Load(p("gen.txt"));
  ASSERT_TRUE(prov);
  EXPECT_EQ(Trim(MustRun(NodePeer() + " to-recipient " + id)), prov->GetRecipients().at(0));
  ASSERT_FALSE(prov->WriteEncryptedTextToFile(p("ours.pq"), "generated\n"));
  EXPECT_EQ(MustRun(NodePeer() + " decrypt " + id + " < " + p("ours.pq")), "generated\n");

  // The protected form opens in the peer with the passphrase and holds the same layout.
  ASSERT_FALSE(GeneratePQIdentity(p("gen.age"), "pass phrase"));
  const std::string inner = MustRun(NodePeer() + " decrypt pass:'pass phrase' < " + p("gen.age"));
  EXPECT_THAT(inner, StartsWith("# Created: "));
  EXPECT_NE(inner.find("\nAGE-SECRET-KEY-PQ-1"), std::string::npos);
}

// Identity files protected by other tools: age -p (X25519, work factor 18) and the npm peer
// (hybrid, work factor 18).
TEST_F(AgeProviderInterop, PassphraseProtectedIdentityFilesFromPeers) {
  MustRun("age-keygen -o " + p("key.txt") + " 2>/dev/null");
  const std::string own = Trim(MustRun("age-keygen -y " + p("key.txt")));
  ASSERT_EQ(RunWithTerminal(dir, "age -p -o key.age key.txt", "correct horse\ncorrect horse\n"), 0);
  ASSERT_NE(ReadText(p("key.age")).find("\n-> scrypt "), std::string::npos);
  ASSERT_NE(ReadText(p("key.age")).find(" 18\n"), std::string::npos);

  fs::permissions(p("key.age"), fs::perms::owner_read | fs::perms::owner_write);
  auto wrong = NewAgeProvider(p("key.age"), "battery staple");
  EXPECT_THAT(wrong.err.Message(), StartsWith("failed to initialize decryption: "));
  auto prov = Load(p("key.age"), "correct horse");
  ASSERT_TRUE(prov);
  EXPECT_THAT(prov->GetRecipients(), ElementsAre(own));
  WriteFile(p("plain.txt"), "x25519 secret");
  MustRun("age -r " + own + " -o " + p("f.age") + " " + p("plain.txt"));
  EXPECT_EQ(prov->ReadEncryptedTextFromFile(p("f.age"), "").value, "x25519 secret");

  const std::string id = Trim(MustRun(NodePeer() + " keygen-pq"));
  WriteFile(p("pq.txt"), id + "\n");
  MustRun(NodePeer() + " encrypt-passphrase 'correct horse' 18 < " + p("pq.txt") + " > " + p("pq.age"));
  auto pq = Load(p("pq.age"), "correct horse");
  ASSERT_TRUE(pq);
  EXPECT_EQ(pq->GetRecipients().at(0), Trim(MustRun(NodePeer() + " to-recipient " + id)));
}

}  // namespace
