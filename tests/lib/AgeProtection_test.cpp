// SPDX-License-Identifier: GPL-3.0-or-later
// What protects an age file: the label by its recipient stanzas, the audit's counts and
// list, and the re-encryption of a classical file to hybrid keys. Real files made by the
// provider and by the age library directly (as other age tools write them).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>

#include "AgeProtection.h"
#include "AgeProvider.h"
#include "FileOps.h"
#include "GPGProvider.h"
#include "Migration.h"
#include "TestSupport.h"
#include "age/Age.h"
#include "age/KeyIdentity.h"
#include "age/KeyRecipient.h"

namespace fs = std::filesystem;
using namespace keyfern;
using keyfern::test::ReadText;
using keyfern::test::TempDir;
using keyfern::test::WriteFile;
using ::testing::ElementsAre;

namespace {

struct Key {
  std::string identity;
  std::string recipient;
};

Key MakeKey(age::KeyType type) {
  auto id = age::KeyIdentity::Generate(type);
  EXPECT_TRUE(id.ok()) << id.err.Message();
  return {(*id)->String(), (*id)->Recipient()->String()};
}

std::shared_ptr<age::Recipient> Parse(const std::string& s) {
  auto r = age::KeyRecipient::Parse(s);
  EXPECT_TRUE(r.ok()) << r.err.Message();
  return *r;
}

// An X25519 recipient that claims the post-quantum label, so the library lets it stand beside
// hybrid ones: how a tool without the no-mixing rule writes a mixed file.
class MislabeledX25519 : public age::Recipient {
 public:
  explicit MislabeledX25519(std::shared_ptr<age::Recipient> inner) : inner_(std::move(inner)) {}
  Result<std::vector<age::Stanza>> Wrap(const age::SecretBytes& fileKey) const override { return inner_->Wrap(fileKey); }
  std::vector<std::string> Labels() const override { return {"postquantum"}; }

 private:
  std::shared_ptr<age::Recipient> inner_;
};

std::string Encrypt(const std::vector<std::shared_ptr<age::Recipient>>& rs, const std::string& plain = "secret") {
  auto out = age::Encrypt(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), rs);
  EXPECT_TRUE(out.ok()) << out.err.Message();
  return {out.value.begin(), out.value.end()};
}

std::string Passphrase(const std::string& plain = "secret") {
  auto r = age::ScryptRecipient::New("pw");
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE((*r)->SetWorkFactor(10));
  return Encrypt({*r}, plain);
}

constexpr const char* kMac = "--- AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";

class AgeProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = tmp / "vault";
    fs::create_directories(vault);
    // Both kinds of own key: the classical one opens the old files, the hybrid one takes
    // the upgraded ones.
    hybrid = MakeKey(age::KeyType::Hybrid);
    x25519 = MakeKey(age::KeyType::X25519);
    WriteFile(tmp / "id.txt", hybrid.identity + "\n" + x25519.identity + "\n");
    auto a = NewAgeProvider((tmp / "id.txt").string(), "");
    ASSERT_TRUE(a.ok()) << a.err.Message();
    age = a.value;
    age->SetVaultRoot(vault.string());
  }

  // One file of every kind, keyed by its name.
  std::vector<std::pair<std::string, std::string>> everyKind() {
    const Key contact = MakeKey(age::KeyType::Hybrid), contact2 = MakeKey(age::KeyType::Hybrid);
    std::vector<std::shared_ptr<age::Recipient>> many;  // a header far longer than one read
    for (int i = 0; i < 6; ++i) many.push_back(Parse(MakeKey(age::KeyType::Hybrid).recipient));
    many.push_back(Parse(hybrid.recipient));
    return {
        {"hybrid.pq", Encrypt({Parse(hybrid.recipient), Parse(contact.recipient)})},
        {"hybrid-many.pq", Encrypt(many)},
        {"x25519.pq", Encrypt({Parse(x25519.recipient)})},
        {"passphrase.pq", Passphrase()},
        {"mixed.pq", Encrypt({Parse(hybrid.recipient), std::make_shared<MislabeledX25519>(Parse(x25519.recipient)),
                              Parse(contact2.recipient)})},
        {"plugin.pq", std::string("age-encryption.org/v1\n-> piv-p256 abc\ndjE\n") + kMac + "payload"},
    };
  }

  TempDir tmp;
  fs::path vault;
  Key hybrid, x25519;
  std::shared_ptr<AgeProvider> age;
};

TEST_F(AgeProtectionTest, FilesAreLabelledByTheirRecipientStanzas) {
  const std::map<std::string, AgeProtection> expected = {
      {"hybrid.pq", AgeProtection::PostQuantum}, {"hybrid-many.pq", AgeProtection::PostQuantum},
      {"x25519.pq", AgeProtection::Classical},   {"passphrase.pq", AgeProtection::Passphrase},
      {"mixed.pq", AgeProtection::Mixed},        {"plugin.pq", AgeProtection::Unknown},
  };
  for (const auto& [name, content] : everyKind()) {
    SCOPED_TRACE(name);
    WriteFile(vault / name, content);
    auto read = ReadAgeProtection((vault / name).string());
    ASSERT_TRUE(read.ok()) << read.err.Message();
    EXPECT_EQ(*read, expected.at(name));
    // The text form judges the same, also from the header alone.
    EXPECT_EQ(ClassifyAgeHeaderText(content), expected.at(name));
    // Only a post-quantum file carries the post-quantum label and the state-of-the-art mark.
    const bool pq = expected.at(name) == AgeProtection::PostQuantum;
    EXPECT_EQ(AgeProtectionLabel(*read) == "Post-Quantum Hybrid (ML-KEM)", pq);
    auto meta = age->GetFileMetadata((vault / name).string());
    ASSERT_TRUE(meta.ok()) << meta.err.Message();
    EXPECT_EQ(meta->IsStateOfArt, pq);
  }
  // The file this provider writes, with its hint stanza, and stanzas that open nothing.
  ASSERT_FALSE(age->WriteEncryptedBytesToFilePath((vault / "own.pq").string(), ToBytes("s"), {hybrid.recipient}));
  EXPECT_EQ(*ReadAgeProtection((vault / "own.pq").string()), AgeProtection::PostQuantum);
  const std::string withGrease = std::string("age-encryption.org/v1\n-> mlkem768x25519 abc\ndjE\n-> x-grease q\n\n") + kMac;
  EXPECT_EQ(ClassifyAgeHeaderText(withGrease), AgeProtection::PostQuantum);
  // A body line that happens to read like a type name is no stanza.
  EXPECT_EQ(ClassifyAgeHeaderText("age-encryption.org/v1\n-> X25519 abc\nmlkem768x25519\n" + std::string(kMac)),
            AgeProtection::Classical);
  EXPECT_FALSE(ReadAgeProtection((vault / "missing.pq").string()).ok());
}

// The audit reads a header in pieces: a classical stanza far past the first read still counts.
TEST_F(AgeProtectionTest, AuditSeesAClassicalStanzaBehindLongHybridOnes) {
  std::vector<std::shared_ptr<age::Recipient>> late;
  for (int i = 0; i < 5; ++i) late.push_back(Parse(MakeKey(age::KeyType::Hybrid).recipient));
  late.push_back(std::make_shared<MislabeledX25519>(Parse(x25519.recipient)));  // as another tool may write
  const std::string file = Encrypt(late);
  ASSERT_GT(file.find("-> X25519"), 6000u);
  WriteFile(vault / "late.pq", file);
  auto r = AuditVault(vault.string(), nullptr, age);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r->PQFiles, 0);
  ASSERT_EQ(r->NotPostQuantum.size(), 1u);
  EXPECT_EQ(r->NotPostQuantum[0].Kind, "Mixed Recipients");
}

TEST_F(AgeProtectionTest, MetadataOfAMixedFileIsNotPostQuantum) {
  const std::string path = (vault / "mixed.pq").string();
  WriteFile(path, Encrypt({Parse(hybrid.recipient), std::make_shared<MislabeledX25519>(Parse(x25519.recipient))}));
  auto meta = age->GetFileMetadata(path);
  ASSERT_TRUE(meta.ok()) << meta.err.Message();
  EXPECT_EQ(meta->SecurityStatus, "Mixed Classical and Post-Quantum (Not Post-Quantum)");
  EXPECT_FALSE(meta->IsStateOfArt);
  EXPECT_EQ(meta->Recipients.size(), 2u);  // both own keys open it
}

TEST_F(AgeProtectionTest, AuditCountsOnlyHybridFilesAsPostQuantumAndListsTheRest) {
  for (const auto& [name, content] : everyKind()) WriteFile(vault / "Email" / name, content);
  WriteFile(vault / "notes.txt", "plain");
  auto r = AuditVault(vault.string(), nullptr, age);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r->TotalFiles, 7);
  EXPECT_EQ(r->PQFiles, 2);
  EXPECT_EQ(r->ClassicalFiles, 4);
  EXPECT_EQ(r->UnknownFiles, 1);
  EXPECT_EQ(r->SecurityScore, 28);
  EXPECT_EQ(r->Recommendation, "Re-encrypt 4 classical age files to Post-Quantum recipients.");
  std::vector<std::string> listed;
  for (const AuditFinding& f : r->NotPostQuantum) listed.push_back(f.Path + " | " + f.Kind);
  EXPECT_THAT(listed, ElementsAre("Email/mixed.pq | Mixed Recipients", "Email/passphrase.pq | Passphrase (Scrypt)",
                                  "Email/plugin.pq | Unknown Age Recipients", "Email/x25519.pq | Classical (X25519)"));

  // Legacy files come first in the recommendation and are listed too.
  fs::create_directories(tmp / "keys");
  for (const char* ring : {"secring.gpg", "pubring.gpg"}) {
    fs::copy_file(keyfern::test::FixturesDir() / "gpg" / "protected" / ring, tmp / "keys" / ring);
    fs::permissions(tmp / "keys" / ring, fs::perms::owner_read | fs::perms::owner_write);
  }
  auto gpg = NewGPGProvider((tmp / "keys/secring.gpg").string(), (tmp / "keys/pubring.gpg").string());
  ASSERT_TRUE(gpg.ok()) << gpg.err.Message();
  ASSERT_FALSE(gpg.value->WriteEncryptedTextToFile((vault / "old.gpg").string(), "x"));
  r = AuditVault(vault.string(), gpg.value, age);
  EXPECT_EQ(r->GPGFiles, 1);
  EXPECT_EQ(r->Recommendation, "Upgrade 1 legacy files to Post-Quantum encryption.");
  EXPECT_EQ(r->NotPostQuantum.back().Path, "old.gpg");
  EXPECT_EQ(r->NotPostQuantum.back().Kind, "Legacy GPG");
}

TEST_F(AgeProtectionTest, UpgradeReencryptsTheExactBytesToHybridKeysOnly) {
  // Bytes that are no text at all, to show nothing is converted on the way.
  std::string plain;
  for (int i = 0; i < 4096; ++i) plain.push_back(static_cast<char>((i * 131 + 7) % 256));
  const Key contactPQ = MakeKey(age::KeyType::Hybrid);
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> recipientsAfter;
  } cases[] = {
      {"classical.pq", Encrypt({Parse(x25519.recipient)}, plain), {hybrid.recipient}},
      // The hybrid contact of a mixed file (named by its hint) keeps its access; the
      // classical stanza goes.
      {"mixed.pq",
       Encrypt({Parse(contactPQ.recipient), std::make_shared<MislabeledX25519>(Parse(x25519.recipient)),
                std::make_shared<keyfernRecipientHint>(std::vector<std::string>{contactPQ.recipient, x25519.recipient},
                                                       true)},
               plain),
       {hybrid.recipient}},
  };
  ASSERT_FALSE(age->AddRecipient("pq-contact", contactPQ.recipient));
  cases[1].recipientsAfter.push_back(contactPQ.recipient);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = vault / c.name;
    WriteFile(path, c.content);
    ASSERT_FALSE(UpgradeAgeFile(vault.string(), path.string(), age));
    EXPECT_EQ(*ReadAgeProtection(path.string()), AgeProtection::PostQuantum);
    auto back = age->ReadEncryptedBytesFromFile(path.string(), "");
    ASSERT_TRUE(back.ok()) << back.err.Message();
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    auto meta = age->GetFileMetadata(path.string());
    EXPECT_EQ(meta->RecipientFingerprints, c.recipientsAfter);
    // The previous version waits in the trash, byte for byte.
    bool kept = false;
    for (const auto& e : fs::directory_iterator(vault / ".trash"))
      kept = kept || (e.path().extension() == ".pq" && ReadText(e.path()) == c.content);
    EXPECT_TRUE(kept);
  }

  // Refusals leave the file as it was.
  const fs::path pq = vault / "pq.pq";
  WriteFile(pq, Encrypt({Parse(hybrid.recipient)}));
  const std::string before = ReadText(pq);
  EXPECT_EQ(UpgradeAgeFile(vault.string(), pq.string(), age).Message(),
            "file is already post-quantum protected: " + pq.string());
  const fs::path classical = vault / "c.pq";
  WriteFile(classical, Encrypt({Parse(x25519.recipient)}));
  const std::string classicalBefore = ReadText(classical);
  WriteFile(tmp / "x-only.txt", x25519.identity + "\n");
  auto classicalOnly = NewAgeProvider((tmp / "x-only.txt").string(), "");
  ASSERT_TRUE(classicalOnly.ok());
  EXPECT_EQ(UpgradeAgeFile(vault.string(), classical.string(), classicalOnly.value).Message(),
            "no post-quantum identity to re-encrypt to");
  EXPECT_EQ(ReadText(pq), before);
  EXPECT_EQ(ReadText(classical), classicalBefore);
}

}  // namespace
