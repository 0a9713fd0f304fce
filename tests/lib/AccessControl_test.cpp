// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the files shared with a key and revoking it, on real vaults with the real age and
// OpenPGP providers.
#include "AccessControl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AgeProvider.h"
#include "GPGKeyringFixture.h"
#include "GPGProvider.h"
#include "TestSupport.h"
#include "age/Age.h"
#include "age/KeyIdentity.h"

using namespace keyfern;
using keyfern::test::ReadBytes;
using keyfern::test::ReadText;
using keyfern::test::TempDir;
using keyfern::test::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A person with an identity file and the age provider built from it.
struct Person {
  std::string recipient;
  std::shared_ptr<AgeProvider> provider;
};

Person MakePerson(const fs::path& identityFile, age::KeyType type = age::KeyType::Hybrid) {
  auto id = age::KeyIdentity::Generate(type);
  EXPECT_TRUE(id.ok());
  WriteFile(identityFile, (*id)->String() + "\n");
  auto p = NewAgeProvider(identityFile.string(), "");
  EXPECT_TRUE(p.ok()) << p.err.Message();
  return {(*id)->Recipient()->String(), p.value};
}

std::string Opened(Provider& p, const fs::path& file) {
  auto plain = p.ReadEncryptedTextFromFile(file.string(), "");
  return plain ? *plain : "<" + plain.err.Message() + ">";
}

class AgeAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(vault / "recipients");
    me = MakePerson(dir / "me.txt");
    bob = MakePerson(dir / "bob.txt");
    carol = MakePerson(dir / "carol.txt");
    me.provider->SetVaultRoot(vault.string());
    WriteFile(vault / "recipients" / "bob.txt", bob.recipient + "\n");
    WriteFile(vault / "recipients" / "carol.txt", carol.recipient);
  }
  void write(const fs::path& file, const std::vector<std::string>& to, const std::string& text = "secret") {
    fs::create_directories(file.parent_path());
    ASSERT_FALSE(me.provider->WriteEncryptedTextToFilePath(file.string(), text, to));
  }
  std::vector<std::string> recipientsOf(const fs::path& file) {
    auto meta = me.provider->GetFileMetadata(file.string());
    EXPECT_TRUE(meta.ok()) << meta.err.Message();
    return meta->RecipientFingerprints;
  }

  TempDir dir;
  fs::path vault = dir / "vault";
  Person me, bob, carol;
};

TEST_F(AgeAccess, FindsSharedFilesInWalkOrderInsideHiddenFoldersButNotHiddenFilesOrLinks) {
  write(vault / "a.pq", {me.recipient, bob.recipient});
  write(vault / "notes" / "mine.pq", {me.recipient});
  write(vault / "notes" / "z.pq", {bob.recipient});  // not readable by me, listed all the same
  write(vault / ".trash" / "old.pq", {me.recipient, bob.recipient});
  write(vault / ".hidden.pq", {me.recipient, bob.recipient});
  write(vault / "carol.pq", {me.recipient, carol.recipient});
  WriteFile(vault / "plain.txt", "age-encryption.org/v1 is not a header");
  fs::create_symlink(vault / "a.pq", vault / "link.pq");
  fs::create_directories(dir / "outside");
  write(dir / "outside" / "x.pq", {bob.recipient});
  fs::create_directory_symlink(dir / "outside", vault / "linked-folder");

  const std::string root = vault.string();
  // Letter case of the key does not matter.
  for (const std::string& key : {bob.recipient, Upper(bob.recipient)}) {
    EXPECT_THAT(FindFilesSharedWith(*me.provider, root, key),
                ElementsAre(root + "/.trash/old.pq", root + "/a.pq", root + "/notes/z.pq"))
        << key;
  }
  EXPECT_THAT(FindFilesSharedWith(*me.provider, root, me.recipient),
              ElementsAre(root + "/.trash/old.pq", root + "/a.pq", root + "/carol.pq", root + "/notes/mine.pq"));
  EXPECT_THAT(FindFilesSharedWith(*me.provider, root, "age1pqnobody"), IsEmpty());
  EXPECT_THAT(FindFilesSharedWith(*me.provider, (dir / "missing").string(), bob.recipient), IsEmpty());
}

TEST_F(AgeAccess, RevokingAContactReencryptsForTheOthersAndTheContactCanNoLongerOpen) {
  const fs::path file = vault / "a.pq";
  write(file, {me.recipient, bob.recipient, carol.recipient}, "the text");
  ASSERT_EQ(Opened(*bob.provider, file), "the text");

  // Given in upper case, as another letter case than the file's.
  const RevokeResult r = RevokeAccess(*me.provider, file.string(), "", Upper(bob.recipient), false);
  ASSERT_EQ(r.Outcome, RevokeOutcome::Revoked) << r.Err.Message();
  EXPECT_THAT(recipientsOf(file), ElementsAre(me.recipient, carol.recipient));
  EXPECT_EQ(Opened(*me.provider, file), "the text");
  EXPECT_EQ(Opened(*carol.provider, file), "the text");
  EXPECT_NE(Opened(*bob.provider, file), "the text");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AgeAccess, RefusalsAndFailuresLeaveTheFileAsItWas) {
  const fs::path mine = vault / "mine.pq", shared = vault / "shared.pq", notMine = vault / "bobs.pq",
                 mixed = vault / "mixed.pq";
  write(mine, {me.recipient});
  write(shared, {me.recipient, bob.recipient});
  write(notMine, {bob.recipient});
  // A file whose recipient list also names a classical contact: re-encrypting it to a mixed
  // list fails in the provider.
  const Person dan = MakePerson(dir / "dan.txt", age::KeyType::X25519);
  WriteFile(vault / "recipients" / "dan.txt", dan.recipient);
  {
    std::vector<std::shared_ptr<age::Recipient>> rs;
    for (const std::string& s : {me.recipient, bob.recipient}) rs.push_back(*age::KeyRecipient::Parse(s));
    rs.push_back(std::make_shared<keyfernRecipientHint>(
        std::vector<std::string>{me.recipient, bob.recipient, dan.recipient}, true));
    const std::string text = "mixed";
    auto enc = age::Encrypt(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), rs);
    ASSERT_TRUE(enc.ok()) << enc.err.Message();
    WriteFile(mixed, *enc);
  }

  struct Case {
    const char* what;
    fs::path file;
    std::string key;
    RevokeOutcome outcome;
    std::string error;
  };
  const Case cases[] = {
      {"own key, the only recipient", mine, me.recipient, RevokeOutcome::Failed,
       "cannot revoke your own key from a file that has no other recipient"},
      {"own key, the contact stays alone", shared, Upper(me.recipient), RevokeOutcome::WouldLockOut, ""},
      {"a file the user cannot open", notMine, bob.recipient, RevokeOutcome::Failed, ""},
      {"the new list cannot be encrypted to", mixed, bob.recipient, RevokeOutcome::Failed,
       "cannot mix Post-Quantum and Classical recipients"},
  };
  for (const Case& c : cases) {
    const auto before = ReadBytes(c.file);
    const RevokeResult r = RevokeAccess(*me.provider, c.file.string(), "", c.key, false);
    EXPECT_EQ(r.Outcome, c.outcome) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Err.Message(), c.error) << c.what;
    }
    if (c.outcome == RevokeOutcome::Failed) {
      EXPECT_TRUE(r.Err) << c.what;
    }
    EXPECT_EQ(ReadBytes(c.file), before) << c.what;
  }

  // Allowed explicitly, the user's own key goes and the contact keeps the file.
  const RevokeResult r = RevokeAccess(*me.provider, shared.string(), "", me.recipient, true);
  ASSERT_EQ(r.Outcome, RevokeOutcome::Revoked) << r.Err.Message();
  EXPECT_EQ(Opened(*bob.provider, shared), "secret");
  EXPECT_NE(Opened(*me.provider, shared), "secret");
}

TEST(GPGAccess, FindsAndRevokesByFingerprintInAnyCaseWithThePassword) {
  TempDir dir;
  const fs::path rings = test::CopyKeyrings(dir, "protected");
  auto gpg = NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
  ASSERT_TRUE(gpg.ok()) << gpg.err.Message();
  const auto keys = test::FixtureKeys();
  const std::string alice = keys.at("alice").fpr, carol = keys.at("carol").fpr;
  const fs::path vault = dir / "vault", file = vault / "shared.gpg";
  fs::create_directories(vault);
  ASSERT_FALSE((*gpg)->WriteEncryptedTextToFilePath(file.string(), "legacy", {alice, carol}));
  WriteFile(vault / "other.gpg", "\x85not really openpgp");

  EXPECT_THAT(FindFilesSharedWith(**gpg, vault.string(), Lower(carol)), ElementsAre(file.string()));

  const auto before = ReadBytes(file);
  RevokeResult r = RevokeAccess(**gpg, file.string(), "wrong", carol, false);
  EXPECT_EQ(r.Outcome, RevokeOutcome::Failed);
  EXPECT_EQ(r.Err.Message(), "incorrect password for secret keys");
  EXPECT_EQ(ReadBytes(file), before);

  r = RevokeAccess(**gpg, file.string(), test::kFixturePassphrase, Lower(carol), false);
  ASSERT_EQ(r.Outcome, RevokeOutcome::Revoked) << r.Err.Message();
  auto meta = (*gpg)->GetFileMetadata(file.string());
  ASSERT_TRUE(meta.ok());
  EXPECT_THAT(meta->RecipientFingerprints, ElementsAre(alice));
  auto plain = (*gpg)->ReadEncryptedTextFromFile(file.string(), test::kFixturePassphrase);
  ASSERT_TRUE(plain.ok()) << plain.err.Message();
  EXPECT_EQ(*plain, "legacy");
}

}  // namespace
