// SPDX-License-Identifier: GPL-3.0-or-later
// Messages travel both ways between GPGProvider and the real peers gpg (2.x) and gpg1,
// which hold the same fixture keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "GPGKeyringFixture.h"
#include "GPGProvider.h"
#include "TestSupport.h"

using namespace keyfern;
using namespace keyfern::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

class GPGInteropTest : public ::testing::Test {
 protected:
  static inline TempDir* peers = nullptr;
  static inline fs::path g1, g2;

  static void SetUpTestSuite() {
    ASSERT_TRUE(HaveTool("gpg")) << "gpg (GnuPG 2) is required";
    ASSERT_TRUE(HaveTool("gpg1")) << "gpg1 (GnuPG 1.4) is required";
    ASSERT_TRUE(HaveTool("gpgconf"));
    peers = new TempDir();
    g1 = peers->path() / "g1";
    g2 = peers->path() / "g2";
    for (const auto& h : {g1, g2}) {
      fs::create_directory(h);
      fs::permissions(h, fs::perms::owner_all);
    }
    fs::path full = FixturesDir() / "gpg" / "full";
    // gpg1 skips the Ed25519 key it cannot hold; gpg takes all of them.
    ASSERT_EQ(keyfern::test::Run("gpg1 --homedir " + Q(g1) + " --batch --quiet --import " + Q(full / "secring.gpg") + " " +
                  Q(full / "pubring.gpg") + " >/dev/null 2>&1; gpg1 --homedir " + Q(g1) +
                  " --batch --list-secret-keys alice@example.org >/dev/null 2>&1"),
              0);
    ASSERT_EQ(keyfern::test::Run("gpg --homedir " + Q(g2) + " --batch --quiet --pinentry-mode loopback --passphrase " +
                  kFixturePassphrase + " --import " + Q(full / "pubring.gpg") + " " + Q(full / "secring.gpg") +
                  " >/dev/null 2>&1"),
              0);
  }
  static void TearDownTestSuite() {
    keyfern::test::Run("gpgconf --homedir " + Q(g2) + " --kill all >/dev/null 2>&1");
    delete peers;
    peers = nullptr;
  }

  TempDir tmp;
  std::map<std::string, FixtureKey> keys = FixtureKeys();
  fs::path full = CopyKeyrings(tmp, "full");
  std::shared_ptr<GPGProvider> provider = Open(full);
  const std::string text = "peer secret\nsecond line\n";

  static std::shared_ptr<GPGProvider> Open(const fs::path& dir) {
    auto p = NewGPGProvider((dir / "secring.gpg").string(), (dir / "pubring.gpg").string());
    EXPECT_TRUE(p.ok()) << p.err.Message();
    return p.value;
  }

  std::string Gpg1(const std::string& args) {
    return "gpg1 --homedir " + Q(g1) + " --batch --no-tty --trust-model always " + args;
  }
  std::string Gpg2(const std::string& args) {
    return "gpg --homedir " + Q(g2) + " --batch --no-tty --trust-model always --pinentry-mode loopback " + args;
  }
  // Encrypts `text` with a peer command line ("... -o OUT -e IN" is appended).
  fs::path PeerEncrypt(const std::string& cmd, const std::string& name) {
    fs::path in = tmp / "plain.txt", out = tmp / name;
    WriteFile(in, text);
    std::string err;
    EXPECT_EQ(keyfern::test::Run(cmd + " -o " + Q(out) + " -e " + Q(in) + " 2>&1", &err), 0) << cmd << "\n" << err;
    return out;
  }
  void ExpectWeDecrypt(const fs::path& file) {
    auto dec = provider->ReadEncryptedTextFromFile(file.string(), kFixturePassphrase);
    ASSERT_TRUE(dec.ok()) << file.filename() << ": " << dec.err.Message();
    EXPECT_EQ(dec.value, text) << file.filename();
  }
  fs::path Ours(const std::vector<std::string>& fprs, const std::string& name) {
    auto enc = provider->EncryptFor(keyfern::ToBytes(text), fprs);
    EXPECT_TRUE(enc.ok()) << enc.err.Message();
    fs::path p = tmp / name;
    WriteFile(p, enc.value);
    return p;
  }
};

TEST_F(GPGInteropTest, MessagesMadeByGpg1Decrypt) {
  const std::string pass = std::string(" --passphrase ") + kFixturePassphrase + " ";
  struct Case {
    std::string name, args;
  } cases[] = {
      {"alice.gpg", "-r alice@example.org"},
      {"bob.gpg", "-r bob@example.org"},
      {"dave-elgamal.gpg", "-r dave@example.org"},
      {"zlib.gpg", "--compress-algo zlib -r alice@example.org"},
      {"bzip2.gpg", "--compress-algo bzip2 -r alice@example.org"},
      {"cast5.gpg", "--cipher-algo CAST5 -r alice@example.org"},
      {"two.gpg", "-r carol@example.org -r alice@example.org"},
      {"hidden.gpg", "-R alice@example.org"},
      {"signed.gpg", "-u dave@example.org -s" + pass + "-r alice@example.org"},
  };
  for (const auto& c : cases) ExpectWeDecrypt(PeerEncrypt(Gpg1(c.args), c.name));
}

TEST_F(GPGInteropTest, MessagesMadeByGpgDecrypt) {
  struct Case {
    std::string name, args;
  } cases[] = {
      {"alice.gpg", "-r alice@example.org"},
      {"eve-cv25519.gpg", "-r eve@example.org"},
      {"dave-elgamal.gpg", "-r dave@example.org"},
      {"bob.gpg", "-r bob@example.org"},
      {"three.gpg", "-r carol@example.org -r eve@example.org -r alice@example.org"},
      {"hidden.gpg", "--throw-keyids -r eve@example.org"},
  };
  for (const auto& c : cases) ExpectWeDecrypt(PeerEncrypt(Gpg2(c.args), c.name));
}

TEST_F(GPGInteropTest, OurMessagesDecryptWithGpg1) {
  for (const char* who : {"alice", "bob", "dave"}) {
    fs::path msg = Ours({keys[who].fpr}, std::string(who) + ".gpg");
    std::string out, status;
    ASSERT_EQ(keyfern::test::Run(Gpg1(std::string("--passphrase ") + kFixturePassphrase + " --decrypt " + Q(msg) + " 2>/dev/null"), &out), 0)
        << who;
    EXPECT_EQ(out, text) << who;
    // AES-256 (9) with an MDC (2).
    keyfern::test::Run(Gpg1(std::string("--passphrase ") + kFixturePassphrase + " --status-fd 1 -o /dev/null --decrypt " + Q(msg) +
             " 2>/dev/null"),
        &status);
    EXPECT_THAT(status, HasSubstr("DECRYPTION_INFO 2 9")) << who;
  }
}

TEST_F(GPGInteropTest, OurMessagesDecryptWithGpg) {
  fs::path msg = Ours({keys["alice"].fpr, keys["eve"].fpr, keys["dave"].fpr}, "three.gpg");
  std::string out;
  ASSERT_EQ(keyfern::test::Run(Gpg2(std::string("--passphrase ") + kFixturePassphrase + " --decrypt " + Q(msg) + " 2>/dev/null"), &out), 0);
  EXPECT_EQ(out, text);

  // Binary literal data without a name or time, not compressed, AES-256, no signature.
  std::string packets;
  keyfern::test::Run(Gpg2(std::string("--passphrase ") + kFixturePassphrase + " --list-packets " + Q(msg) + " 2>&1"), &packets);
  EXPECT_THAT(packets, HasSubstr(":literal data packet:"));
  EXPECT_THAT(packets, HasSubstr("mode b"));
  EXPECT_THAT(packets, HasSubstr("created 0"));
  EXPECT_THAT(packets, HasSubstr("name=\"\""));
  EXPECT_THAT(packets, Not(HasSubstr(":compressed packet:")));
  EXPECT_THAT(packets, Not(HasSubstr("signature packet")));
  EXPECT_THAT(packets, Not(HasSubstr("aead")));
  std::string status;
  keyfern::test::Run(Gpg2(std::string("--passphrase ") + kFixturePassphrase + " --status-fd 1 -o /dev/null --decrypt " + Q(msg) +
                          " 2>/dev/null"),
                     &status);
  EXPECT_THAT(status, HasSubstr("DECRYPTION_INFO 2 9"));
}

TEST_F(GPGInteropTest, WeChooseTheEncryptionSubkeyGpgChooses) {
  // Alice's gpg1 primary key may encrypt too; gpg still picks the subkey, and so do we.
  for (const char* who : {"alice", "bob", "dave", "eve", "carol"}) {
    fs::path theirs = PeerEncrypt(Gpg2(std::string("-r ") + who + "@example.org"), std::string(who) + "-gpg.gpg");
    fs::path ours = Ours({keys[who].fpr}, std::string(who) + "-ours.gpg");
    auto a = provider->GetFileMetadata(theirs.string());
    auto b = provider->GetFileMetadata(ours.string());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->Recipients, b->Recipients) << who;
    EXPECT_THAT(b->Recipients.at(0), HasSubstr("[Sub]")) << who;
  }
}

TEST_F(GPGInteropTest, TheRewrittenPublicKeyringStaysReadableForGpg1) {
  ASSERT_TRUE(provider->DeletePublicKey(keys["carol"].fpr).ok());
  std::string listing;
  ASSERT_EQ(keyfern::test::Run("gpg1 --homedir " + Q(g1) + " --batch --no-default-keyring --keyring " + Q(full / "pubring.gpg") +
                    " --with-colons --fingerprint --list-keys 2>/dev/null",
                &listing),
            0);
  for (const char* who : {"alice", "bob", "dave", "old4096", "old2048"}) EXPECT_THAT(listing, HasSubstr(keys[who].fpr)) << who;
  EXPECT_THAT(listing, Not(HasSubstr(keys["carol"].fpr)));
}

}  // namespace
