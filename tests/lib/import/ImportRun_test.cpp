// SPDX-License-Identifier: GPL-3.0-or-later
// From entries to vault files: safe names, the text layout, the preview with its clash
// policies, and the writing itself, every file checked by decrypting it with keyfern-age.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "AgeProvider.h"
#include "ImportPlan.h"
#include "ImportRun.h"
#include "ImportSource.h"
#include "ImportTestSupport.h"
#include "KeePassXml.h"
#include "OtpSecretText.h"
#include "OtpUri.h"

namespace keyfern::test {
namespace {

using namespace keyfern::import;

struct Identity {
  TempDir dir;
  std::string key;
  ProviderPtr provider;
  std::vector<std::string> own;
  Identity() {
    key = (dir / "key.txt").string();
    EXPECT_FALSE(GeneratePQIdentity(key, ""));
    auto p = NewAgeProvider(key, "");
    EXPECT_TRUE(p.ok()) << p.err.Message();
    provider = p.value;
    own = provider->GetRecipients();
  }
};

std::string decryptWithKeyfernAge(const std::string& key, const fs::path& file) {
  const fs::path tool = BinaryDir() / "keyfern-age";
  EXPECT_TRUE(fs::exists(tool)) << "build keyfern-age first";
  std::string out;
  EXPECT_EQ(Run(tool.string() + " -d -i " + Sh(key) + " " + Sh(file.string()), &out), 0) << file;
  return out;
}

ImportedData keepassSource() {
  auto d = ParseKeePassXml(ReadText(ImportFixtures() / "keepass-source.xml"));
  EXPECT_TRUE(d.ok()) << d.err.Message();
  return std::move(d.value);
}

TEST(ImportNames, AreMadeSafe) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"GitHub", "GitHub"},
      {"Mail/Server", "Mail-Server"},
      {"back\\slash", "back-slash"},
      {".hidden", "hidden"},
      {"..", "untitled"},
      {" . .env", "env"},
      {"tab\there\nnewline", "tab here newline"},
      {std::string("nul\0byte", 8), "nul byte"},
      {"\x7f", "untitled"},
      {"", "untitled"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff\xfeutf8", "bad__utf8"},
      {std::string(300, 'a'), std::string(200, 'a')},
      {std::string(199, 'a') + "\xc3\xa9", std::string(199, 'a')},  // never half a character
  };
  for (const Case& c : cases) EXPECT_EQ(SafeName(c.in), c.out) << c.in;
  EXPECT_EQ(SafeFolderName("recipients", true), "recipients (imported)");
  EXPECT_EQ(SafeFolderName("recipients", false), "recipients");
  EXPECT_EQ(SafeFolderName(".trash", true), "trash");
}

TEST(ImportText, PutsThePasswordFirst) {
  ImportedEntry e;
  e.password = "pw";
  e.username = "alice";
  e.urls = {"https://a.example", "https://b.example"};
  e.fields = {{"pin", "1234"}, {"", "unnamed"}};
  e.totp = "otpauth://totp/A:alice?secret=JBSWY3DPEHPK3PXP";
  e.notes = "note 1\nnote 2";
  EXPECT_EQ(RenderEntryText(e),
            "pw\nuser: alice\nurl: https://a.example\nurl: https://b.example\npin: 1234\nfield: unnamed\n"
            "otpauth://totp/A:alice?secret=JBSWY3DPEHPK3PXP\nnote 1\nnote 2");
  ImportedEntry only;
  only.password = "just";
  EXPECT_EQ(RenderEntryText(only), "just");
  ImportedEntry noPassword;
  noPassword.notes = "a note";
  EXPECT_EQ(RenderEntryText(noPassword), "\na note");
  ImportedEntry verbatim;
  verbatim.verbatim = true;
  verbatim.body = "pw\nlogin: x\n";
  EXPECT_EQ(RenderEntryText(verbatim), "pw\nlogin: x\n");
}

// Seeds of other managers become lines the one-time-code reader takes, and codes agree
// with oathtool's; what it would refuse stays a plain field.
TEST(ImportText, OneTimeCodeSeedsBecomeUsableSeedLines) {
  ASSERT_TRUE(HaveTool("oathtool")) << "oathtool is needed";
  OtpParams eight;
  eight.digits = 8;
  OtpParams steam;
  steam.steam = true;
  struct Case {
    std::string value;
    OtpParams params;
    std::string uri;  // "" when it must be refused
  } cases[] = {
      {"otpauth://totp/A:b?secret=JBSWY3DPEHPK3PXP&issuer=A", {}, "otpauth://totp/A:b?secret=JBSWY3DPEHPK3PXP&issuer=A"},
      {"jbsw y3dp-ehpk 3pxp==", eight,
       "otpauth://totp/Bank:12345678?secret=JBSWY3DPEHPK3PXP&issuer=Bank&algorithm=SHA1&digits=8&period=30"},
      {"JBSWY3DPEHPK3PXP", steam, ""},  // checked below: a Steam seed
      {"not base32!", {}, ""},
      {"otpauth://totp/x?secret=%%%", {}, ""},
      {"otpauth://totp/x?digits=11&secret=JBSWY3DPEHPK3PXP", {}, ""},
  };
  for (const Case& c : cases) {
    const std::string uri = ToOtpAuthUri(c.value, c.params, "Bank", "12345678");
    if (c.params.steam) {
      EXPECT_NE(uri.find("encoder=steam"), std::string::npos) << uri;
      continue;
    }
    EXPECT_EQ(uri, c.uri) << c.value;
  }
  const std::string uri = ToOtpAuthUri("jbsw y3dp ehpk 3pxp", eight, "Bank", "12345678");
  OneTimeCodeView view = ViewOneTimeCode("pw\nuser: x\n" + uri, 1700000000);
  ASSERT_TRUE(view.hasSeed);
  ASSERT_FALSE(view.err) << view.err.Message();
  std::string expected;
  ASSERT_EQ(test::Run("oathtool --totp -d 8 -b --now '2023-11-14 22:13:20 UTC' JBSWY3DPEHPK3PXP", &expected), 0);
  EXPECT_EQ(view.code + "\n", expected);
}

TEST(ImportPreview, NamesClashesAndSkips) {
  TempDir vault;
  WriteFile(vault / "Imported/Email/GitHub.pq", "existing");
  WriteFile(vault / "Imported/Bank.gpg", "existing legacy");
  ImportedData d = keepassSource();
  {
    auto plan = BuildImportPlan(d, vault.str(), "Imported", ClashPolicy::Rename);
    ASSERT_TRUE(plan.ok()) << plan.err.Message();
    std::vector<std::string> rels;
    for (const auto& i : plan->items)
      if (i.write) rels.push_back(i.Rel());
    EXPECT_EQ(rels, (std::vector<std::string>{"Imported/Bank (2).pq", "Imported/hidden.pq",
                                              "Imported/Email/GitHub (2).pq", "Imported/Email/Shop.pq",
                                              "Imported/Email/Shop (2).pq", "Imported/Email/Work/Mail-Server.pq"}));
    EXPECT_EQ(plan->toWrite, 6u);
    EXPECT_EQ(plan->clashes, 2u);
    EXPECT_EQ(plan->skipped, 1u);
    EXPECT_EQ(plan->recycled, 1u);
    EXPECT_EQ(plan->perFolder.at("Imported"), 2u);
    EXPECT_EQ(plan->perFolder.at("Imported/Email"), 3u);
    EXPECT_EQ(plan->perFolder.at("Imported/Email/Work"), 1u);
    const auto& old = plan->items.back();
    EXPECT_FALSE(old.write);
    EXPECT_EQ(old.skipReason, "in the recycle bin");
    ASSERT_EQ(plan->attachments.size(), 1u);
    EXPECT_EQ(plan->attachments[0], "Imported/Email/GitHub: 1 attachment not imported (readme.txt)");
  }
  {
    auto plan = BuildImportPlan(d, vault.str(), "Imported", ClashPolicy::Skip);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan->toWrite, 4u);
    EXPECT_EQ(plan->skipped, 3u);
    EXPECT_EQ(plan->items[0].skipReason, "a secret of this name exists");
  }
  {
    auto plan = BuildImportPlan(d, vault.str(), "Imported", ClashPolicy::Replace);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan->items[0].Rel(), "Imported/Bank.pq");
    EXPECT_EQ(plan->items[0].clashWith, std::vector<std::string>{"Imported/Bank.gpg"});
  }
  for (const char* bad : {"../outside", "a/../../b", ".trash", "recipients/x"})
    EXPECT_FALSE(BuildImportPlan(d, vault.str(), bad, ClashPolicy::Rename).ok()) << bad;
  // A group named like the contacts' folder, at the vault's top, is renamed.
  ImportedData contacts;
  contacts.entries.emplace_back();
  contacts.entries[0].group = {"recipients"};
  contacts.entries[0].title = "x";
  contacts.entries[0].password = "pw";
  auto plan = BuildImportPlan(contacts, vault.str(), "", ClashPolicy::Rename);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->items[0].Rel(), "recipients (imported)/x.pq");
}

TEST(ImportRun, WritesEveryEntryForTheIdentityAndReplacesIntoTheTrash) {
  Identity id;
  TempDir vault;
  WriteFile(vault / "Email/GitHub.pq", "the old version");
  ImportedData d = keepassSource();
  auto plan = BuildImportPlan(d, vault.str(), "", ClashPolicy::Replace);
  ASSERT_TRUE(plan.ok());
  Progress progress;
  ImportReport r = RunImport(*plan, d, {id.provider, id.own}, &progress);
  EXPECT_EQ(r.written, 6u);
  EXPECT_EQ(r.replaced, 1u);
  EXPECT_EQ(r.failed, 0u) << (r.failures.empty() ? "" : r.failures[0]);
  EXPECT_EQ(progress.Total(), 6u);
  EXPECT_EQ(progress.Done(), 6u);
  EXPECT_EQ(decryptWithKeyfernAge(id.key, vault / "Email/GitHub.pq"),
            "gh-pa$$ wörd\nuser: alice\nurl: https://github.com/login\nurl: https://gist.github.com\n"
            "recovery code: ABCD-EFGH\n"
            "otpauth://totp/GitHub:alice?secret=GEZDGNBVGY3TQOJQ&period=30&digits=6&issuer=GitHub\n"
            "first line\nsecond line");
  EXPECT_EQ(decryptWithKeyfernAge(id.key, vault / "Bank.pq"),
            "b4nk & \"quotes\" <ok>\nuser: 12345678\nurl: https://bank.example\n"
            "otpauth://totp/Bank:12345678?secret=JBSWY3DPEHPK3PXP&issuer=Bank&algorithm=SHA1&digits=8&period=30");
  EXPECT_EQ(decryptWithKeyfernAge(id.key, vault / "Email/Shop (2).pq"), "shop-two");
  EXPECT_EQ(decryptWithKeyfernAge(id.key, vault / "Email/Work/Mail-Server.pq"), "smtp-pw\nuser: bob");
  EXPECT_FALSE(fs::exists(vault / "Recycle Bin"));
  // The replaced version is in the trash, with its sidecar.
  int trashed = 0;
  for (const auto& e : fs::directory_iterator(vault / ".trash"))
    if (e.path().extension() == ".pq" && ReadText(e.path()) == "the old version") ++trashed;
  EXPECT_EQ(trashed, 1);
  struct stat st{};
  ASSERT_EQ(::stat((vault / "Email/Work").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((vault / "Email/Work/Mail-Server.pq").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(DescribeReport(r), "Imported 6 secrets (1 replaced, the old versions are in the trash); 1 skipped.");
}

// Passes everything to the real provider and asks for a stop while the second entry is
// being encrypted.
class CancellingProvider : public Provider {
 public:
  CancellingProvider(ProviderPtr p, Progress* progress) : p_(std::move(p)), progress_(progress) {}
  Error AddRecipient(const std::string& n, const std::string& f) override { return p_->AddRecipient(n, f); }
  Result<Bytes> Decrypt(const std::string& pw, const Bytes& d) override { return p_->Decrypt(pw, d); }
  Error DeletePublicKey(const std::string& f) override { return p_->DeletePublicKey(f); }
  Result<Bytes> EncryptFor(const Bytes& pt, const std::vector<std::string>& r) override {
    if (++calls == 2) progress_->Cancel();
    return p_->EncryptFor(pt, r);
  }
  std::vector<RecipientInfo> GetAvailableRecipients() override { return p_->GetAvailableRecipients(); }
  Result<EncryptionReport> GetEncryptionInfo() override { return p_->GetEncryptionInfo(); }
  Result<FileMetadata> GetFileMetadata(const std::string& path) override { return p_->GetFileMetadata(path); }
  std::vector<std::string> GetRecipients() override { return p_->GetRecipients(); }
  bool Identify(const Bytes& d) override { return p_->Identify(d); }
  Error RemoveRecipient(const std::string& f) override { return p_->RemoveRecipient(f); }
  bool TestPassword(const std::string& pw) override { return p_->TestPassword(pw); }
  void Wipe() override { p_->Wipe(); }
  int calls = 0;

 private:
  ProviderPtr p_;
  Progress* progress_;
};

TEST(ImportRun, CancelStopsAfterTheEntryInProgress) {
  Identity id;
  TempDir vault;
  ImportedData d = keepassSource();
  auto plan = BuildImportPlan(d, vault.str(), "in", ClashPolicy::Rename);
  ASSERT_TRUE(plan.ok());
  Progress progress;
  auto cancelling = std::make_shared<CancellingProvider>(id.provider, &progress);
  ImportReport r = RunImport(*plan, d, {cancelling, id.own}, &progress);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.written, 2u);
  EXPECT_EQ(r.notReached, 4u);
  ASSERT_EQ(r.written_paths.size(), 2u);
  // Every file there is complete, and nothing else was written.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(vault.path()))
    if (e.is_regular_file()) {
      ++files;
      EXPECT_FALSE(decryptWithKeyfernAge(id.key, e.path()).empty());
    }
  EXPECT_EQ(files, 2u);
}

TEST(ImportRun, SeveralWorkersWriteEveryEntryOnce) {
  Identity id;
  TempDir vault;
  ImportedData d;
  for (int i = 0; i < 60; ++i) {
    d.entries.emplace_back();
    d.entries.back().group = {i % 2 ? "odd" : "even"};
    d.entries.back().title = "entry " + std::to_string(i % 30);  // each name twice per folder
    d.entries.back().password = "pw" + std::to_string(i);
  }
  for (int i = 0; i < 10; ++i) WriteFile(vault / ("even/entry " + std::to_string(2 * i) + ".pq"), "old");
  auto plan = BuildImportPlan(d, vault.str(), "", ClashPolicy::Replace);
  ASSERT_TRUE(plan.ok());
  std::vector<std::thread> threads;
  ImportWorkers workers{4, [&](std::function<void()> f) { threads.emplace_back(std::move(f)); }};
  Progress progress;
  ImportReport r = RunImport(*plan, d, {id.provider, id.own}, &progress, workers);
  for (auto& t : threads) t.join();
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(r.written, 60u);
  EXPECT_EQ(r.replaced, 10u);
  EXPECT_EQ(r.failed, 0u) << (r.failures.empty() ? "" : r.failures[0]);
  EXPECT_EQ(progress.Done(), 60u);
  EXPECT_EQ(r.written_paths.front(), "even/entry 0.pq");
  EXPECT_EQ(decryptWithKeyfernAge(id.key, vault / "odd/entry 1 (2).pq"), "pw31");
  EXPECT_EQ(decryptWithKeyfernAge(id.key, vault / "even/entry 0.pq"), "pw0");
  std::size_t trashed = 0;
  for (const auto& e : fs::directory_iterator(vault / ".trash"))
    if (e.path().extension() == ".pq") ++trashed;
  EXPECT_EQ(trashed, 10u);
}

TEST(ImportRun, AFileThatAppearedSinceThePreviewIsLeftAlone) {
  Identity id;
  TempDir vault;
  ImportedData d;
  d.entries.emplace_back();
  d.entries[0].title = "site";
  d.entries[0].password = "new";
  auto plan = BuildImportPlan(d, vault.str(), "", ClashPolicy::Rename);
  ASSERT_TRUE(plan.ok());
  WriteFile(vault / "site.pq", "written by someone else meanwhile");
  ImportReport r = RunImport(*plan, d, {id.provider, id.own});
  EXPECT_EQ(r.written, 0u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(ReadText(vault / "site.pq"), "written by someone else meanwhile");
}

}  // namespace
}  // namespace keyfern::test
