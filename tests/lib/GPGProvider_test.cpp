// SPDX-License-Identifier: GPL-3.0-or-later
#include "GPGProvider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "GPGKeyringFixture.h"
#include "TestSupport.h"

using namespace keyfern;
using namespace keyfern::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::shared_ptr<GPGProvider> Open(const fs::path& dir) {
  auto p = NewGPGProvider((dir / "secring.gpg").string(), (dir / "pubring.gpg").string());
  EXPECT_TRUE(p.ok()) << p.err.Message();
  return p.value;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Offset of the key ID inside the n-th public-key session key packet of a binary message.
size_t SessionKeyIdOffset(const Bytes& msg, int n) {
  size_t pos = 0;
  for (;;) {
    EXPECT_LT(pos, msg.size());
    uint8_t first = msg[pos];
    EXPECT_TRUE(first & 0x80);
    size_t header, length;
    int tag;
    if (first & 0x40) {
      tag = first & 0x3F;
      uint8_t o1 = msg[pos + 1];
      if (o1 < 192) {
        header = 2, length = o1;
      } else if (o1 < 224) {
        header = 3, length = ((o1 - 192) << 8) + msg[pos + 2] + 192;
      } else {
        header = 6, length = (size_t{msg[pos + 2]} << 24) | (msg[pos + 3] << 16) | (msg[pos + 4] << 8) | msg[pos + 5];
      }
    } else {
      tag = (first >> 2) & 0x0F;
      size_t n = size_t{1} << (first & 3);
      header = 1 + n;
      length = 0;
      for (size_t i = 0; i < n; ++i) length = (length << 8) | msg[pos + 1 + i];
    }
    if (tag == 1 && n-- == 0) return pos + header + 1;
    pos += header + length;
  }
}

void SetKeyId(Bytes& msg, int n, const std::string& hex) {
  size_t off = SessionKeyIdOffset(msg, n);
  for (int i = 0; i < 8; ++i) msg[off + i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
}

class GPGProviderTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::map<std::string, FixtureKey> keys = FixtureKeys();
  fs::path full = CopyKeyrings(tmp, "full");
  fs::path prot = CopyKeyrings(tmp, "protected");
  fs::path plain = CopyKeyrings(tmp, "plain");

  void SetUp() override { ASSERT_EQ(keys.size(), 7u) << "tests/fixtures/gpg/keys.txt"; }

  Bytes EncryptTo(const fs::path& set, std::vector<std::string> fprs) {
    auto enc = Open(set)->EncryptFor(keyfern::ToBytes("the secret"), fprs);
    EXPECT_TRUE(enc.ok()) << enc.err.Message();
    return enc.value;
  }
  fs::path Put(const std::string& name, const Bytes& data) {
    fs::path p = tmp / name;
    WriteFile(p, data);
    return p;
  }
};

// ---- Construction ----------------------------------------------------------------------

TEST_F(GPGProviderTest, RefusesKeyringsOthersMayAccessNamingTheFirstOneChecked) {
  // The secret keyring is judged before the public one is looked at (here it is missing).
  fs::remove(prot / "pubring.gpg");
  fs::permissions(prot / "secring.gpg", fs::perms(0644));
  auto p = NewGPGProvider((prot / "secring.gpg").string(), (prot / "pubring.gpg").string());
  ASSERT_TRUE(p.err.Is(ErrorKind::InsecurePerms));
  EXPECT_EQ(p.err.Find(ErrorKind::InsecurePerms).Path(), (prot / "secring.gpg").string());
  EXPECT_EQ(p.err.Message(), "insecure file permissions on " + (prot / "secring.gpg").string());

  for (auto mode : {0640, 0604, 0610, 0601}) {
    fs::permissions(full / "pubring.gpg", fs::perms(mode));
    auto q = NewGPGProvider((full / "secring.gpg").string(), (full / "pubring.gpg").string());
    ASSERT_TRUE(q.err.Is(ErrorKind::InsecurePerms)) << std::oct << mode;
    EXPECT_EQ(q.err.Find(ErrorKind::InsecurePerms).Path(), (full / "pubring.gpg").string());
  }
  fs::permissions(full / "pubring.gpg", fs::perms(0400));
  EXPECT_TRUE(NewGPGProvider((full / "secring.gpg").string(), (full / "pubring.gpg").string()).ok());
}

TEST_F(GPGProviderTest, RefusesASymbolicLinkToAPrivateKeyring) {
  fs::create_symlink(prot / "secring.gpg", tmp / "link-secring.gpg");
  auto p = NewGPGProvider((tmp / "link-secring.gpg").string(), (prot / "pubring.gpg").string());
  ASSERT_TRUE(p.err.Is(ErrorKind::InsecurePerms));
  EXPECT_EQ(p.err.Find(ErrorKind::InsecurePerms).Path(), (tmp / "link-secring.gpg").string());

  fs::create_symlink(prot / "pubring.gpg", tmp / "link-pubring.gpg");
  auto q = NewGPGProvider((prot / "secring.gpg").string(), (tmp / "link-pubring.gpg").string());
  ASSERT_TRUE(q.err.Is(ErrorKind::InsecurePerms));
  EXPECT_EQ(q.err.Find(ErrorKind::InsecurePerms).Path(), (tmp / "link-pubring.gpg").string());
}

TEST_F(GPGProviderTest, MissingOrFolderKeyringsAreReportedByPath) {
  std::string sec = (prot / "secring.gpg").string(), pub = (prot / "pubring.gpg").string();
  fs::remove(sec);
  EXPECT_EQ(NewGPGProvider(sec, pub).err.Message(), "secret keyring missing or unreadable: " + sec);
  fs::create_directory(sec);
  fs::permissions(sec, fs::perms(0700));
  EXPECT_EQ(NewGPGProvider(sec, pub).err.Message(), "secret keyring missing or unreadable: " + sec);

  std::string sec2 = (plain / "secring.gpg").string(), pub2 = (plain / "pubring.gpg").string();
  fs::remove(pub2);
  EXPECT_EQ(NewGPGProvider(sec2, pub2).err.Message(), "public keyring missing or unreadable: " + pub2);
}

// Root reads every file, so the check runs in a child that has become nobody.
TEST_F(GPGProviderTest, AKeyringTheUserCannotReadIsRefused) {
  struct passwd* nobody = getpwnam("nobody");
  struct group* nogroup = getgrnam("nogroup");
  ASSERT_TRUE(nobody && nogroup);
  fs::permissions(tmp.path(), fs::perms(0711));
  fs::permissions(plain, fs::perms(0711));
  std::string sec = (plain / "secring.gpg").string(), pub = (plain / "pubring.gpg").string();
  fs::permissions(sec, fs::perms(0200));  // no bit for group or others, yet unreadable for nobody
  fs::permissions(pub, fs::perms(0200));
  auto runAsNobody = [&](const std::string& want) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) || setgid(nogroup->gr_gid) || setuid(nobody->pw_uid)) _exit(2);
      auto p = NewGPGProvider(sec, pub);
      _exit(!p.ok() && p.err.Message() == want ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(runAsNobody("secret keyring missing or unreadable: " + sec), 0);
  // Now nobody owns and may read the secret keyring; the public one is checked next.
  fs::permissions(sec, fs::perms(0600));
  ASSERT_EQ(chown(sec.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
  EXPECT_EQ(runAsNobody("public keyring missing or unreadable: " + pub), 0);
}

// ---- Identify --------------------------------------------------------------------------

TEST_F(GPGProviderTest, IdentifiesBinaryPacketsAndArmourHeaders) {
  auto p = Open(prot);
  struct Case {
    std::string data;
    bool want;
  } cases[] = {
      {"", false},
      {"\x85", true},
      {"\xC1\x0c", true},
      {"-----BEGIN PGP MESSAGE-----\n", true},
      {"-----BEGIN PGP", true},
      {"-----BEGIN PG", false},
      {"-----BEGIN AGE ENCRYPTED FILE-----", false},
      {"age-encryption.org/v1\n", false},
      {"\x05hello", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p->Identify(keyfern::ToBytes(c.data)), c.want) << c.data;
  EXPECT_TRUE(p->Identify(ReadBytes(FixturesDir() / "gpg" / "alice-gpg1.gpg")));
  EXPECT_TRUE(p->Identify(ReadBytes(FixturesDir() / "gpg" / "alice-gpg1.asc")));
}

// ---- TestPassword ----------------------------------------------------------------------

TEST_F(GPGProviderTest, TestPasswordUnlocksProtectedKeys) {
  auto p = Open(prot);
  EXPECT_TRUE(p->TestPassword(kFixturePassphrase));
  EXPECT_FALSE(p->TestPassword("wrong"));
  EXPECT_FALSE(p->TestPassword(""));
  // Several protected keys (RSA, DSA/ElGamal, Ed25519) beside unprotected ones.
  EXPECT_TRUE(Open(full)->TestPassword(kFixturePassphrase));
  EXPECT_FALSE(Open(full)->TestPassword("wrong"));
}

TEST_F(GPGProviderTest, TestPasswordIsTrueWhenNoKeyIsProtected) {
  auto p = Open(plain);
  for (const char* pw : {"", "anything", kFixturePassphrase}) EXPECT_TRUE(p->TestPassword(pw)) << pw;
  p->Wipe();
  EXPECT_TRUE(p->TestPassword("after wipe"));
}

TEST_F(GPGProviderTest, TestPasswordIsFalseForUnusableSecretKeyrings) {
  auto p = Open(plain);
  WriteFile(plain / "secring.gpg", "");
  EXPECT_FALSE(p->TestPassword("x"));
  WriteFile(plain / "secring.gpg", "garbage that is not a keyring");
  EXPECT_FALSE(p->TestPassword("x"));
  fs::remove(plain / "secring.gpg");
  EXPECT_FALSE(p->TestPassword("x"));
}

// ---- Decrypt and EncryptFor -------------------------------------------------------------

TEST_F(GPGProviderTest, RoundTripWithTheProtectedKey) {
  auto p = Open(prot);
  Bytes plainText = keyfern::ToBytes(std::string("line one\nline two\n\0binary\xff", 26));
  auto enc = p->EncryptFor(plainText, {keys["alice"].fpr});
  ASSERT_TRUE(enc.ok()) << enc.err.Message();
  EXPECT_TRUE(p->Identify(enc.value));
  auto dec = p->Decrypt(kFixturePassphrase, enc.value);
  ASSERT_TRUE(dec.ok()) << dec.err.Message();
  EXPECT_EQ(dec.value, plainText);

  auto empty = p->EncryptFor({}, {keys["alice"].fpr});
  ASSERT_TRUE(empty.ok()) << empty.err.Message();
  auto decEmpty = p->Decrypt(kFixturePassphrase, empty.value);
  ASSERT_TRUE(decEmpty.ok()) << decEmpty.err.Message();
  EXPECT_TRUE(decEmpty.value.empty());
}

TEST_F(GPGProviderTest, DecryptsAMessageMadeByGpg1) {
  auto dec = Open(prot)->ReadEncryptedTextFromFile((FixturesDir() / "gpg" / "alice-gpg1.gpg").string(), kFixturePassphrase);
  ASSERT_TRUE(dec.ok()) << dec.err.Message();
  EXPECT_EQ(dec.value, "fixture secret for alice\n");
}

TEST_F(GPGProviderTest, WrongPasswordOnlyWhenNonEmpty) {
  auto p = Open(prot);
  Bytes msg = EncryptTo(prot, {keys["alice"].fpr});
  EXPECT_EQ(p->Decrypt("wrong", msg).err.Message(), "incorrect password for secret keys");
  // With an empty password the message is read with whatever keys are usable: none here.
  auto empty = p->Decrypt("", msg);
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.err.Message(), StartsWith("read message: "));
  EXPECT_TRUE(empty.value.empty());
}

TEST_F(GPGProviderTest, UnprotectedKeysCountSoAWrongPasswordReachesTheMessage) {
  // Bob's unprotected key is usable whatever the password; Alice's stays locked.
  auto p = Open(full);
  Bytes forBob = EncryptTo(full, {keys["bob"].fpr});
  auto dec = p->Decrypt("wrong", forBob);
  ASSERT_TRUE(dec.ok()) << dec.err.Message();
  EXPECT_EQ(keyfern::ToString(dec.value), "the secret");
  auto locked = p->Decrypt("wrong", EncryptTo(full, {keys["alice"].fpr}));
  EXPECT_THAT(locked.err.Message(), StartsWith("read message: "));
}

TEST_F(GPGProviderTest, DecryptsWithEveryKeyTypeOfTheKeyring) {
  auto p = Open(full);
  for (const char* who : {"alice", "bob", "dave", "eve"}) {
    auto dec = p->Decrypt(kFixturePassphrase, EncryptTo(full, {keys[who].fpr}));
    ASSERT_TRUE(dec.ok()) << who << ": " << dec.err.Message();
    EXPECT_EQ(keyfern::ToString(dec.value), "the secret") << who;
  }
}

TEST_F(GPGProviderTest, AnArmouredMessageIsIdentifiedButNotDecoded) {
  auto p = Open(prot);
  fs::path asc = FixturesDir() / "gpg" / "alice-gpg1.asc";
  EXPECT_TRUE(p->Identify(ReadBytes(asc)));
  auto dec = p->ReadEncryptedBytesFromFile(asc.string(), kFixturePassphrase);
  EXPECT_THAT(dec.err.Message(), StartsWith("read message: "));
  auto meta = p->GetFileMetadata(asc.string());
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->RecipientInfo, "Symmetrically encrypted (Passphrase only)");
  EXPECT_TRUE(meta->Recipients.empty());
}

TEST_F(GPGProviderTest, BadMessagesGiveErrorsNotCrashes) {
  auto p = Open(prot);
  Bytes msg = EncryptTo(prot, {keys["alice"].fpr});

  // Truncated anywhere: inside the session key packet, inside the encrypted data.
  for (size_t len : {size_t{1}, size_t{5}, size_t{40}, msg.size() / 2, msg.size() - 1}) {
    Bytes cut(msg.begin(), msg.begin() + static_cast<long>(len));
    auto dec = p->Decrypt(kFixturePassphrase, cut);
    ASSERT_FALSE(dec.ok()) << len;
    EXPECT_THAT(dec.err.Message(), ::testing::AnyOf(StartsWith("read message: "), StartsWith("read body: "))) << len;
    EXPECT_TRUE(dec.value.empty());
  }
  // A corrupted body fails its integrity check after the session key was recovered.
  Bytes tampered = msg;
  tampered[tampered.size() - 5] ^= 0x01;
  auto dec = p->Decrypt(kFixturePassphrase, tampered);
  EXPECT_THAT(dec.err.Message(), StartsWith("read body: "));
  EXPECT_TRUE(dec.value.empty());

  EXPECT_THAT(p->Decrypt(kFixturePassphrase, keyfern::ToBytes("\x85garbage")).err.Message(), StartsWith("read message: "));
  EXPECT_THAT(p->Decrypt(kFixturePassphrase, {}).err.Message(), StartsWith("read message: "));
}

TEST_F(GPGProviderTest, MessageForAKeyNotInTheKeyring) {
  Bytes forBob = EncryptTo(full, {keys["bob"].fpr});
  auto dec = Open(prot)->Decrypt(kFixturePassphrase, forBob);
  EXPECT_THAT(dec.err.Message(), StartsWith("read message: "));

  auto meta = Open(prot)->GetFileMetadata(Put("bob.gpg", forBob).string());
  ASSERT_TRUE(meta.ok());
  EXPECT_THAT(meta->Recipients, ElementsAre("Unknown (" + keys["bob"].subKeyId + ")"));
  EXPECT_THAT(meta->RecipientFingerprints, ElementsAre(keys["bob"].subKeyId));
  EXPECT_EQ(meta->RecipientInfo, "Encrypted to 1 Identity/ies: Unknown (" + keys["bob"].subKeyId + ")");
}

TEST_F(GPGProviderTest, HiddenRecipientIsListedAsUnknownAndStillDecrypts) {
  Bytes msg = EncryptTo(prot, {keys["alice"].fpr});
  SetKeyId(msg, 0, "0000000000000000");
  auto p = Open(prot);
  auto meta = p->GetFileMetadata(Put("hidden.gpg", msg).string());
  ASSERT_TRUE(meta.ok());
  EXPECT_THAT(meta->Recipients, ElementsAre("Unknown (0000000000000000)"));
  auto dec = p->Decrypt(kFixturePassphrase, msg);
  ASSERT_TRUE(dec.ok()) << dec.err.Message();
  EXPECT_EQ(keyfern::ToString(dec.value), "the secret");
}

TEST_F(GPGProviderTest, SecretKeyringFailuresWhenDecrypting) {
  auto p = Open(prot);
  Bytes msg = EncryptTo(prot, {keys["alice"].fpr});
  std::string sec = (prot / "secring.gpg").string();

  WriteFile(sec, "");
  EXPECT_EQ(p->Decrypt(kFixturePassphrase, msg).err.Message(), "secret keyring is empty");
  WriteFile(sec, std::string(300, '\x99'));
  EXPECT_THAT(p->Decrypt(kFixturePassphrase, msg).err.Message(), StartsWith("read secret keyring: "));
  // Truncated keyring.
  Bytes ring = ReadBytes(FixturesDir() / "gpg" / "protected" / "secring.gpg");
  WriteFile(sec, Bytes(ring.begin(), ring.begin() + static_cast<long>(ring.size() / 2)));
  EXPECT_THAT(p->Decrypt(kFixturePassphrase, msg).err.Message(), StartsWith("read secret keyring: "));

  fs::remove(sec);
  auto missing = p->Decrypt(kFixturePassphrase, msg);
  EXPECT_EQ(missing.err.Message(), "open secret keyring: open " + sec + ": no such file or directory");
  EXPECT_TRUE(missing.err.IsErrno(ENOENT));
  fs::create_directory(sec);
  EXPECT_EQ(p->Decrypt(kFixturePassphrase, msg).err.Message(), "read secret keyring: read " + sec + ": is a directory");
}

TEST_F(GPGProviderTest, ReadingAMissingFile) {
  auto dec = Open(prot)->ReadEncryptedBytesFromFile((tmp / "nope.gpg").string(), kFixturePassphrase);
  EXPECT_EQ(dec.err.Message(), "read file: open " + (tmp / "nope.gpg").string() + ": no such file or directory");
}

// ---- Kept keyrings and sessions ---------------------------------------------------------

// Overwrites a file in place (same inode) and gives it back its old modification time, as
// an editor or a restore from backup may do.
void RewriteKeepingTime(const fs::path& p, const Bytes& content) {
  auto mtime = fs::last_write_time(p);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  out.close();
  fs::last_write_time(p, mtime);
}

TEST_F(GPGProviderTest, KeptKeyringsHoldNoUnlockedKey) {
  auto p = Open(full);
  Bytes forAlice = EncryptTo(full, {keys["alice"].fpr});
  ASSERT_TRUE(p->Decrypt(kFixturePassphrase, forAlice).ok());
  ASSERT_TRUE(p->TestPassword(kFixturePassphrase));
  // Had the keys stayed unlocked, a wrong password would now be let through.
  EXPECT_FALSE(p->TestPassword("wrong"));
  EXPECT_THAT(p->Decrypt("wrong", forAlice).err.Message(), StartsWith("read message: "));
  auto pr = Open(prot);
  ASSERT_TRUE(pr->Decrypt(kFixturePassphrase, EncryptTo(prot, {keys["alice"].fpr})).ok());
  EXPECT_EQ(pr->Decrypt("wrong", EncryptTo(prot, {keys["alice"].fpr})).err.Message(),
            "incorrect password for secret keys");
}

// A secret keyring whose keys have no passphrase holds key material in the clear, so it is
// parsed for each operation and never kept; keyrings with protected keys are kept locked.
TEST_F(GPGProviderTest, OnlyPassphraseProtectedSecretKeyringsAreKept) {
  struct Case {
    const char* name;
    fs::path dir;
    std::size_t keptSecret;
  };
  for (const Case& c : {Case{"plain", plain, 0}, Case{"protected", prot, 1}}) {
    SCOPED_TRACE(c.name);
    auto p = Open(c.dir);
    const Bytes msg = EncryptTo(c.dir, {});
    for (int i = 0; i < 2; ++i) {
      auto dec = p->Decrypt(kFixturePassphrase, msg);
      ASSERT_TRUE(dec.ok()) << dec.err.Message();
      EXPECT_EQ(p->KeptKeyrings(true), c.keptSecret);
      EXPECT_TRUE(p->TestPassword(kFixturePassphrase));
      EXPECT_EQ(p->KeptKeyrings(true), c.keptSecret);
    }
    EXPECT_FALSE(p->GetRecipients().empty());
    EXPECT_EQ(p->KeptKeyrings(false), 1u);  // public material is kept either way
  }
}

TEST_F(GPGProviderTest, ChangedKeyringsAreSeenByTheNextOperation) {
  auto p = Open(prot);
  Bytes forAlice = EncryptTo(prot, {keys["alice"].fpr});
  ASSERT_TRUE(p->Decrypt(kFixturePassphrase, forAlice).ok());
  const auto aliceRing = p->GetRecipients(), bobRing = Open(plain)->GetRecipients();
  ASSERT_NE(aliceRing, bobRing);

  // Bob's keyring pair in place of Alice's, same files, old modification times.
  RewriteKeepingTime(prot / "secring.gpg", ReadBytes(plain / "secring.gpg"));
  RewriteKeepingTime(prot / "pubring.gpg", ReadBytes(plain / "pubring.gpg"));
  EXPECT_THAT(p->Decrypt(kFixturePassphrase, forAlice).err.Message(), StartsWith("read message: "));
  EXPECT_EQ(p->GetRecipients(), bobRing);
  EXPECT_TRUE(p->TestPassword("anything"));  // Bob's key is not protected

  // And back: the provider follows the files, not what it read before.
  RewriteKeepingTime(prot / "secring.gpg", ReadBytes(FixturesDir() / "gpg" / "protected" / "secring.gpg"));
  RewriteKeepingTime(prot / "pubring.gpg", ReadBytes(FixturesDir() / "gpg" / "protected" / "pubring.gpg"));
  EXPECT_TRUE(p->Decrypt(kFixturePassphrase, forAlice).ok());
  EXPECT_FALSE(p->TestPassword("anything"));
  EXPECT_EQ(p->GetRecipients(), aliceRing);

  // A key deleted through the provider is gone for its next operation.
  ASSERT_FALSE(p->DeletePublicKey(keys["alice"].fpr));
  EXPECT_EQ(p->GetRecipients(), std::vector<std::string>(aliceRing.begin() + 1, aliceRing.end()));
}

TEST_F(GPGProviderTest, AWipedProviderKeepsWorking) {
  auto p = Open(prot);
  Bytes msg = EncryptTo(prot, {keys["alice"].fpr});
  ASSERT_TRUE(p->Decrypt(kFixturePassphrase, msg).ok());
  const auto ring = p->GetRecipients();
  p->Wipe();
  auto dec = p->Decrypt(kFixturePassphrase, msg);
  ASSERT_TRUE(dec.ok()) << dec.err.Message();
  EXPECT_EQ(keyfern::ToString(dec.value), "the secret");
  EXPECT_EQ(p->GetRecipients(), ring);
}

TEST_F(GPGProviderTest, ThreadsSharingOneProviderGetTheirOwnAnswers) {
  auto p = Open(full);
  Bytes forAlice = EncryptTo(full, {keys["alice"].fpr});
  Bytes forEve = EncryptTo(full, {keys["eve"].fpr});
  const auto ring = p->GetRecipients();
  ASSERT_GT(ring.size(), 1u);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const bool right = (t + i) % 2 == 0;
        auto dec = p->Decrypt(right ? kFixturePassphrase : "wrong", t % 2 ? forEve : forAlice);
        if (right && (!dec.ok() || keyfern::ToString(dec.value) != "the secret")) failures[t] = dec.err.Message();
        if (!right && dec.ok()) failures[t] = "decrypted with a wrong password";
        if (!right) ++wrong;
        if (p->GetRecipients() != ring) failures[t] = "public keyring listed wrongly";
        if (t == 3 && i == 1) p->Wipe();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(wrong.load(), 6);
}

TEST_F(GPGProviderTest, SessionDecryptsLikeTheProviderAndLocksWhenItEnds) {
  auto p = Open(prot);
  Bytes msg = EncryptTo(prot, {keys["alice"].fpr});
  fs::path file = Put("a.gpg", msg);
  {
    auto s = p->OpenSession(kFixturePassphrase);
    for (int i = 0; i < 3; ++i) {
      auto dec = s->ReadEncryptedBytesFromFile(file.string());
      ASSERT_TRUE(dec.ok()) << dec.err.Message();
      EXPECT_EQ(keyfern::ToString(dec.value), "the secret");
    }
    EXPECT_THAT(s->Decrypt(keyfern::ToBytes("\x85garbage")).err.Message(), StartsWith("read message: "));
    EXPECT_EQ(s->ReadEncryptedBytesFromFile((tmp / "nope.gpg").string()).err.Message(),
              "read file: open " + (tmp / "nope.gpg").string() + ": no such file or directory");
    // The session's unlocked keys are its own: the provider still wants the password.
    EXPECT_EQ(p->Decrypt("wrong", msg).err.Message(), "incorrect password for secret keys");
    EXPECT_FALSE(p->TestPassword("wrong"));
  }
  EXPECT_EQ(p->Decrypt("wrong", msg).err.Message(), "incorrect password for secret keys");
  EXPECT_EQ(p->OpenSession("wrong")->Decrypt(msg).err.Message(), "incorrect password for secret keys");
  EXPECT_THAT(p->OpenSession("")->Decrypt(msg).err.Message(), StartsWith("read message: "));
  fs::remove(prot / "secring.gpg");
  EXPECT_EQ(p->OpenSession(kFixturePassphrase)->Decrypt(msg).err.Message(),
            "open secret keyring: open " + (prot / "secring.gpg").string() + ": no such file or directory");
}

TEST_F(GPGProviderTest, EncryptForMatchesFingerprintsCaseInsensitivelyButExactly) {
  auto p = Open(prot);
  std::string lower = keys["alice"].fpr;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  auto enc = p->EncryptFor(keyfern::ToBytes("x"), {lower});
  ASSERT_TRUE(enc.ok()) << enc.err.Message();
  EXPECT_TRUE(p->Decrypt(kFixturePassphrase, enc.value).ok());

  for (std::string bad : {" " + keys["alice"].fpr, keys["alice"].fpr + " ", keys["alice"].keyId, keys["alice"].subFpr,
                          std::string("0000")}) {
    EXPECT_EQ(p->EncryptFor(keyfern::ToBytes("x"), {bad}).err.Message(), "no recipients found for encryption") << bad;
  }
}

TEST_F(GPGProviderTest, EmptyRecipientListMeansTheOwnKeys) {
  auto p = Open(prot);  // Alice (own) and Carol (public only)
  auto enc = p->Encrypt(keyfern::ToBytes("mine"));
  ASSERT_TRUE(enc.ok()) << enc.err.Message();
  auto meta = p->GetFileMetadata(Put("own.gpg", enc.value).string());
  ASSERT_TRUE(meta.ok());
  EXPECT_THAT(meta->RecipientFingerprints, ElementsAre(keys["alice"].fpr));

  // Without a readable secret keyring there are no own keys.
  WriteFile(prot / "secring.gpg", "garbage");
  EXPECT_EQ(p->Encrypt(keyfern::ToBytes("mine")).err.Message(), "no recipients found for encryption");
  fs::remove(prot / "secring.gpg");
  EXPECT_EQ(p->Encrypt(keyfern::ToBytes("mine")).err.Message(),
            "open " + (prot / "secring.gpg").string() + ": no such file or directory");
}

TEST_F(GPGProviderTest, EncryptionNeverChangesTheKeyrings) {
  auto p = Open(full);
  Bytes sec = ReadBytes(full / "secring.gpg"), pub = ReadBytes(full / "pubring.gpg");
  ASSERT_TRUE(p->EncryptFor(keyfern::ToBytes("x"), {keys["alice"].fpr, keys["carol"].fpr, keys["eve"].fpr}).ok());
  ASSERT_TRUE(p->Decrypt(kFixturePassphrase, EncryptTo(full, {keys["alice"].fpr})).ok());
  EXPECT_EQ(ReadBytes(full / "secring.gpg"), sec);
  EXPECT_EQ(ReadBytes(full / "pubring.gpg"), pub);
}

TEST_F(GPGProviderTest, ExpiredKeysCannotBeEncryptedTo) {
  auto p = Open(full);
  for (const char* who : {"old4096", "old2048"}) {
    auto enc = p->EncryptFor(keyfern::ToBytes("x"), {keys[who].fpr});
    EXPECT_EQ(enc.err.Message(), "encrypt init: no valid encryption key for " + keys[who].fpr) << who;
  }
}

TEST_F(GPGProviderTest, PublicKeyringFailuresWhenEncrypting) {
  auto p = Open(prot);
  std::string pub = (prot / "pubring.gpg").string();
  WriteFile(pub, "not a keyring at all");
  EXPECT_THAT(p->EncryptFor(keyfern::ToBytes("x"), {keys["alice"].fpr}).err.Message(), StartsWith("read public keyring: "));
  fs::remove(pub);
  EXPECT_EQ(p->EncryptFor(keyfern::ToBytes("x"), {keys["alice"].fpr}).err.Message(),
            "open public keyring: open " + pub + ": no such file or directory");
}

TEST_F(GPGProviderTest, WritesFilesWithOwnerOnlyPermissions) {
  auto p = Open(prot);
  fs::path out = tmp / "secret.gpg";
  WriteFile(out, "old", fs::perms(0644));
  ASSERT_TRUE(p->WriteEncryptedTextToFilePath(out.string(), "new secret", {keys["alice"].fpr}).ok());
  EXPECT_EQ(ModeOf(out), 0600u);
  auto text = p->ReadEncryptedTextFromFile(out.string(), kFixturePassphrase);
  ASSERT_TRUE(text.ok()) << text.err.Message();
  EXPECT_EQ(text.value, "new secret");
  // A failed encryption leaves the file as it was.
  EXPECT_FALSE(p->WriteEncryptedTextToFilePath(out.string(), "other", {"0000"}).ok());
  EXPECT_EQ(p->ReadEncryptedTextFromFile(out.string(), kFixturePassphrase).value, "new secret");
}

// ---- Listing ---------------------------------------------------------------------------

TEST_F(GPGProviderTest, ListsPublicKeysInKeyringOrder) {
  auto p = Open(full);
  EXPECT_THAT(p->GetRecipients(), ElementsAre(keys["alice"].fpr, keys["bob"].fpr, keys["dave"].fpr, keys["old4096"].fpr,
                                              keys["old2048"].fpr, keys["carol"].fpr, keys["eve"].fpr));
  auto all = p->GetAvailableRecipients();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].ID, keys["alice"].keyId);
  EXPECT_EQ(all[0].Name, "Alice Example <alice@example.org>");
  EXPECT_EQ(all[0].Fingerprint, keys["alice"].fpr);
  EXPECT_TRUE(all[0].HasPrivateKey);
  EXPECT_EQ(all[5].Name, "Carol Contact <carol@example.org>");
  EXPECT_FALSE(all[5].HasPrivateKey);
  EXPECT_TRUE(all[6].HasPrivateKey);
  // The expired keys were made with the clock set to 2020-01-01.
  EXPECT_EQ(all[3].Created, Time{} + std::chrono::seconds(1577836800));
  EXPECT_GT(all[0].Created, Time{} + std::chrono::seconds(1700000000));
}

TEST_F(GPGProviderTest, ListingNeverFails) {
  auto p = Open(prot);
  WriteFile(prot / "secring.gpg", "garbage");
  auto all = p->GetAvailableRecipients();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].HasPrivateKey);

  Bytes ring = ReadBytes(FixturesDir() / "gpg" / "protected" / "pubring.gpg");
  WriteFile(prot / "pubring.gpg", Bytes(ring.begin(), ring.begin() + 100));
  EXPECT_TRUE(p->GetRecipients().empty());
  EXPECT_TRUE(p->GetAvailableRecipients().empty());
  fs::remove(prot / "pubring.gpg");
  fs::create_directory(prot / "pubring.gpg");
  EXPECT_TRUE(p->GetRecipients().empty());
  EXPECT_TRUE(p->GetAvailableRecipients().empty());
}

// ---- GetFileMetadata -------------------------------------------------------------------

TEST_F(GPGProviderTest, MetadataNamesRecipientsWithoutAnySecretKey) {
  Bytes msg = EncryptTo(full, {keys["carol"].fpr, keys["alice"].fpr});
  fs::path file = Put("two.gpg", msg);
  auto p = Open(full);
  fs::remove(full / "secring.gpg");  // not needed
  auto meta = p->GetFileMetadata(file.string());
  ASSERT_TRUE(meta.ok()) << meta.err.Message();
  EXPECT_EQ(meta->Format, "OpenPGP (Legacy)");
  EXPECT_FALSE(meta->IsStateOfArt);
  EXPECT_EQ(meta->SecurityStatus, "Vulnerable to Future Quantum Attacks");
  // Keyring order decides the order of recipients in the message.
  std::string a = "Alice Example <alice@example.org> [Sub] (" + keys["alice"].fpr + ")";
  std::string c = "Carol Contact <carol@example.org> [Sub] (" + keys["carol"].fpr + ")";
  EXPECT_THAT(meta->Recipients, ElementsAre(a, c));
  EXPECT_THAT(meta->RecipientFingerprints, ElementsAre(keys["alice"].fpr, keys["carol"].fpr));
  EXPECT_EQ(meta->RecipientInfo, "Encrypted to 2 Identity/ies: " + a + ", " + c);
}

TEST_F(GPGProviderTest, MetadataMatchesPrimaryKeyIds) {
  Bytes msg = EncryptTo(full, {keys["alice"].fpr, keys["bob"].fpr});
  SetKeyId(msg, 0, keys["alice"].keyId);
  SetKeyId(msg, 1, "0123456789ABCDEF");
  auto meta = Open(full)->GetFileMetadata(Put("m.gpg", msg).string());
  ASSERT_TRUE(meta.ok());
  EXPECT_THAT(meta->Recipients,
              ElementsAre("Alice Example <alice@example.org> (" + keys["alice"].fpr + ")", "Unknown (0123456789ABCDEF)"));
  EXPECT_THAT(meta->RecipientFingerprints, ElementsAre(keys["alice"].fpr, "0123456789ABCDEF"));
}

TEST_F(GPGProviderTest, MetadataOfSymmetricTruncatedAndMissingFiles) {
  auto p = Open(prot);
  auto sym = p->GetFileMetadata((FixturesDir() / "gpg" / "symmetric.gpg").string());
  ASSERT_TRUE(sym.ok());
  EXPECT_EQ(sym->RecipientInfo, "Symmetrically encrypted (Passphrase only)");

  Bytes msg = EncryptTo(prot, {keys["alice"].fpr});
  auto cut = p->GetFileMetadata(Put("cut.gpg", Bytes(msg.begin(), msg.begin() + 6)).string());
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->RecipientInfo, "Symmetrically encrypted (Passphrase only)");
  auto empty = p->GetFileMetadata(Put("empty.gpg", Bytes{}).string());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Recipients.empty());

  // The public keyring is optional: without it every recipient is unknown.
  WriteFile(prot / "pubring.gpg", "garbage");
  auto noRing = p->GetFileMetadata(Put("m.gpg", msg).string());
  ASSERT_TRUE(noRing.ok());
  EXPECT_THAT(noRing->Recipients, ElementsAre("Unknown (" + keys["alice"].subKeyId + ")"));

  auto missing = p->GetFileMetadata((tmp / "missing.gpg").string());
  EXPECT_EQ(missing.err.Message(), "open " + (tmp / "missing.gpg").string() + ": no such file or directory");
}

// ---- GetEncryptionInfo -----------------------------------------------------------------

TEST_F(GPGProviderTest, EncryptionInfoAssessesEveryKeyAndSubkey) {
  auto report = Open(full)->GetEncryptionInfo();
  ASSERT_TRUE(report.ok()) << report.err.Message();
  EXPECT_FALSE(report->IsStateOfArt);
  ASSERT_EQ(report->Keys.size(), 14u);

  struct Want {
    std::string name;
    bool sub;
    std::string alg;
    int64_t bits;
    bool ok;
    std::string reason;
    bool priv;
  };
  const std::string weak = "Weak: 2048 bits (RSA requires 3072+)";
  Want wants[] = {
      {"alice", false, "RSA", 2048, false, weak, true},
      {"alice", true, "RSA", 2048, false, weak, true},
      {"bob", false, "RSA", 3072, true, "", true},
      {"bob", true, "RSA", 3072, true, "", true},
      {"dave", false, "Legacy (17)", 0, false, "Unsupported or legacy algorithm", true},
      {"dave", true, "Legacy (16)", 0, false, "Unsupported or legacy algorithm", true},
      {"old4096", false, "RSA", 4096, false, "Key has expired", true},
      {"old4096", true, "RSA", 4096, false, "Key has expired", true},
      {"old2048", false, "RSA", 2048, false, weak + "; Key has expired", true},
      {"old2048", true, "RSA", 2048, false, weak + "; Key has expired", true},
      {"carol", false, "RSA", 3072, true, "", false},
      {"carol", true, "RSA", 3072, true, "", false},
      {"eve", false, "EdDSA (ECC)", 0, true, "", true},
      {"eve", true, "ECDH (ECC)", 0, true, "", true},
  };
  for (size_t i = 0; i < std::size(wants); ++i) {
    const auto& w = wants[i];
    const auto& k = report->Keys[i];
    SCOPED_TRACE(w.name + (w.sub ? " subkey" : ""));
    EXPECT_EQ(k.Fingerprint, w.sub ? keys[w.name].subFpr : keys[w.name].fpr);
    EXPECT_EQ(k.ID, w.sub ? keys[w.name].subKeyId : keys[w.name].keyId);
    EXPECT_EQ(k.IsSubkey, w.sub);
    EXPECT_EQ(k.Algorithm, w.alg);
    EXPECT_EQ(k.Bits, w.bits);
    EXPECT_EQ(k.IsStateOfArt, w.ok);
    EXPECT_EQ(k.SecurityReason, w.reason);
    EXPECT_EQ(k.HasPrivateKey, w.priv);
    if (w.sub) {
      EXPECT_TRUE(k.Identities.empty());
    }
  }
  EXPECT_THAT(report->Keys[0].Identities, ElementsAre("Alice Example <alice@example.org>"));
  // Expiry: creation plus the one-year lifetime of the self-signature; none otherwise.
  EXPECT_EQ(report->Keys[6].Expires, Time{} + std::chrono::seconds(1577836800 + 365 * 86400));
  EXPECT_TRUE(IsZero(report->Keys[0].Expires));
}

TEST_F(GPGProviderTest, EncryptionInfoOfAStrongKeyringAndOfBrokenOnes) {
  auto p = Open(plain);
  auto good = p->GetEncryptionInfo();
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good->IsStateOfArt);
  EXPECT_EQ(good->Keys.size(), 2u);

  // A public keyring without keys is not state of the art.
  WriteFile(plain / "pubring.gpg", "");
  auto none = p->GetEncryptionInfo();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->IsStateOfArt);

  WriteFile(plain / "pubring.gpg", "garbage");
  EXPECT_FALSE(p->GetEncryptionInfo().ok());
  // An unreadable secret keyring only loses the private-key marks.
  fs::copy_file(FixturesDir() / "gpg" / "plain" / "pubring.gpg", plain / "pubring.gpg", fs::copy_options::overwrite_existing);
  WriteFile(plain / "secring.gpg", "garbage");
  auto noSecret = p->GetEncryptionInfo();
  ASSERT_TRUE(noSecret.ok());
  EXPECT_FALSE(noSecret->Keys[0].HasPrivateKey);
  fs::remove(plain / "secring.gpg");
  EXPECT_EQ(p->GetEncryptionInfo().err.Message(),
            "open " + (plain / "secring.gpg").string() + ": no such file or directory");
}

// ---- DeletePublicKey, AddRecipient -----------------------------------------------------

TEST_F(GPGProviderTest, DeletePublicKeyRewritesTheKeyringAtomically) {
  auto p = Open(full);
  fs::permissions(full / "pubring.gpg", fs::perms(0400));
  ASSERT_TRUE(p->DeletePublicKey(keys["carol"].fpr).ok());
  EXPECT_EQ(ModeOf(full / "pubring.gpg"), 0600u);
  EXPECT_THAT(p->GetRecipients(), ElementsAre(keys["alice"].fpr, keys["bob"].fpr, keys["dave"].fpr, keys["old4096"].fpr,
                                              keys["old2048"].fpr, keys["eve"].fpr));
  for (const auto& e : fs::directory_iterator(full)) EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".tmp.")));
  // The other keys stay whole: names, subkeys, encryption still work.
  EXPECT_EQ(p->GetAvailableRecipients()[0].Name, "Alice Example <alice@example.org>");
  EXPECT_EQ(p->GetEncryptionInfo()->Keys.size(), 12u);
  auto enc = p->EncryptFor(keyfern::ToBytes("x"), {keys["eve"].fpr, keys["alice"].fpr});
  ASSERT_TRUE(enc.ok()) << enc.err.Message();
  EXPECT_TRUE(p->Decrypt(kFixturePassphrase, enc.value).ok());

  ASSERT_TRUE(p->RemoveRecipient(keys["bob"].fpr).ok());
  EXPECT_EQ(p->GetRecipients().size(), 5u);
  EXPECT_EQ(p->DeletePublicKey(keys["bob"].fpr).Message(), "key not found in keyring");
}

TEST_F(GPGProviderTest, DeletePublicKeyNeedsTheExactFingerprintAndAReadableKeyring) {
  auto p = Open(prot);
  Bytes before = ReadBytes(prot / "pubring.gpg");
  std::string lower = keys["carol"].fpr;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  for (const std::string& bad : {lower, keys["carol"].keyId, std::string(), " " + keys["carol"].fpr}) {
    EXPECT_EQ(p->DeletePublicKey(bad).Message(), "key not found in keyring") << bad;
  }
  EXPECT_EQ(ReadBytes(prot / "pubring.gpg"), before);

  // A keyring that cannot be read whole is never rewritten.
  Bytes cut(before.begin(), before.end() - 20);
  WriteFile(prot / "pubring.gpg", cut);
  EXPECT_FALSE(p->DeletePublicKey(keys["carol"].fpr).ok());
  EXPECT_EQ(ReadBytes(prot / "pubring.gpg"), cut);
  fs::remove(prot / "pubring.gpg");
  EXPECT_EQ(p->DeletePublicKey(keys["carol"].fpr).Message(),
            "open " + (prot / "pubring.gpg").string() + ": no such file or directory");
}

// One provider shared by several threads, as the shell's tasks share it: every operation
// opens its own keyrings, so concurrent calls give the same results as single ones.
// Run under ThreadSanitizer as well.
TEST_F(GPGProviderTest, OneProviderServesSeveralThreadsAtOnce) {
  auto p = Open(prot);
  const Bytes msg = EncryptTo(prot, {keys["alice"].fpr});
  const std::string file = Put("shared.gpg", msg).string();
  std::atomic<int> faults{0};
  auto work = [&](int which) {
    for (int round = 0; round < 4; ++round) {
      switch (which) {
        case 0: {
          auto dec = p->Decrypt(kFixturePassphrase, msg);
          if (!dec.ok() || keyfern::ToString(dec.value) != "the secret") ++faults;
          break;
        }
        case 1: {
          auto enc = p->EncryptFor(keyfern::ToBytes("x"), {keys["carol"].fpr});
          auto meta = p->GetFileMetadata(file);
          if (!enc.ok() || !meta.ok() || meta->RecipientFingerprints != std::vector<std::string>{keys["alice"].fpr}) ++faults;
          break;
        }
        case 2: {
          auto listed = p->GetAvailableRecipients();
          auto info = p->GetEncryptionInfo();
          if (listed.size() != 2 || !info.ok() || p->GetRecipients().size() != 2) ++faults;
          break;
        }
        default:
          if (!p->TestPassword(kFixturePassphrase) || p->TestPassword("wrong")) ++faults;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(work, i);
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
}

TEST_F(GPGProviderTest, ContactsCannotBeAddedHere) {
  EXPECT_EQ(Open(prot)->AddRecipient("Carol", keys["carol"].fpr).Message(),
            "GPG contacts must be added to the system keyring via external tools");
}

}  // namespace

namespace {

// A provider kept in a static object (as a program's global or a function's static) is made
// before anything else of the OpenPGP library has run and destroyed among the static
// destructors at exit; the process must still end cleanly then. The check runs in a fresh
// process, in which nothing has used the library before.
TEST(GPGProviderInAStaticObject, LetsTheProcessExitCleanly) {
  if (const char* dir = std::getenv("KEYFERN_STATIC_PROVIDER_DIR")) {
    static const std::shared_ptr<GPGProvider> kept =
        NewGPGProvider(std::string(dir) + "/secring.gpg", std::string(dir) + "/pubring.gpg").value;
    // Unlocking fills the library's secret memory: the random generator, the keys.
    const bool unlocked = kept && kept->TestPassword(kFixturePassphrase);
    std::fflush(nullptr);
    std::exit(unlocked ? 0 : 3);
  }
  TempDir tmp;
  const fs::path keys = CopyKeyrings(tmp, "protected");
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string cmd = "KEYFERN_STATIC_PROVIDER_DIR='" + keys.string() + "' '" + self.string() +
                          "' --gtest_filter=GPGProviderInAStaticObject.LetsTheProcessExitCleanly >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child crashed or could not unlock (3)";
}

}  // namespace
