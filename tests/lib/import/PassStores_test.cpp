// SPDX-License-Identifier: GPL-3.0-or-later
// pass stores made by pass with a gpg key, passage stores made by age, read through the
// OpenPGP and age providers; their text is imported as it is.
#include <gtest/gtest.h>

#include "AgeProvider.h"
#include "GPGKeyringFixture.h"
#include "GPGProvider.h"
#include "ImportPlan.h"
#include "ImportRun.h"
#include "ImportSource.h"
#include "ImportTestSupport.h"

namespace keyfern::test {
namespace {

using namespace keyfern::import;

TEST(PassStore, PassMadeStoreIsReadWithTheGnuPGKeys) {
  ASSERT_TRUE(HaveTool("pass")) << "pass is needed";
  ASSERT_TRUE(HaveTool("gpg")) << "gpg is needed";
  TempDir t;
  const fs::path keys = CopyKeyrings(t, "plain");  // Bob's unprotected key
  const fs::path home = t / "g";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  const fs::path store = t / "store";
  const std::string bob = FixtureKeys().at("bob").fpr;
  const std::string env = "GNUPGHOME=" + Sh(home.string()) + " PASSWORD_STORE_DIR=" + Sh(store.string()) +
                          " PASSWORD_STORE_GPG_OPTS='--trust-model=always' ";
  std::string out;
  ASSERT_EQ(test::Run("GNUPGHOME=" + Sh(home.string()) + " gpg --batch --quiet --import " + Sh((keys / "secring.gpg").string()) +
                    " 2>&1",
                &out),
            0)
      << out;
  ASSERT_EQ(test::Run(env + "pass init " + bob + " 2>&1", &out), 0) << out;
  ASSERT_EQ(test::Run("printf 'm41l pw\\nlogin: bob\\nurl: https://mail.example\\n' | " + env +
                    "pass insert -m email/work 2>&1",
                &out),
            0)
      << out;
  ASSERT_EQ(test::Run("printf 'r00t\\n' | " + env + "pass insert -m servers/db/root 2>&1", &out), 0) << out;
  ASSERT_EQ(test::Run("printf 'top\\n' | " + env + "pass insert -m top 2>&1", &out), 0) << out;
  test::Run("GNUPGHOME=" + Sh(home.string()) + " gpgconf --kill all");

  auto guessed = GuessFormat(store.string());
  ASSERT_TRUE(guessed.ok()) << guessed.err.Message();
  EXPECT_EQ(*guessed, ImportFormat::PassStore);
  auto gpg = NewGPGProvider((keys / "secring.gpg").string(), (keys / "pubring.gpg").string());
  ASSERT_TRUE(gpg.ok()) << gpg.err.Message();
  SourceOptions o;
  ProviderPtr p = gpg.value;
  o.decryptStoreFile = [p](const std::string& path) { return p->ReadEncryptedBytesFromFile(path, ""); };
  Progress progress;
  o.progress = &progress;
  auto d = ReadSource(store.string(), ImportFormat::PassStore, o);
  ASSERT_TRUE(d.ok()) << d.err.Message();
  EXPECT_EQ(progress.Done(), 3u);
  ASSERT_EQ(d->entries.size(), 3u);
  const auto* work = FindEntry(*d, "email/work");
  ASSERT_TRUE(work);
  EXPECT_EQ(work->body, "m41l pw\nlogin: bob\nurl: https://mail.example\n");
  EXPECT_EQ(FindEntry(*d, "servers/db/root")->body, "r00t\n");
  EXPECT_EQ(FindEntry(*d, "top")->body, "top\n");

  // Without the key a store cannot be read, and says why.
  SourceOptions none;
  none.decryptStoreFile = [](const std::string&) -> Result<Bytes> { return Error::New("no secret key"); };
  auto failed = ReadSource(store.string(), ImportFormat::PassStore, none);
  EXPECT_EQ(failed.err.Message(), "email/work.gpg: no secret key");
}

TEST(PassStore, PassageStoreIsReadWithAnAgeIdentity) {
  ASSERT_TRUE(HaveTool("age") && HaveTool("age-keygen")) << "age is needed";
  TempDir t;
  const fs::path store = t / "store";
  fs::create_directories(store / "web");
  std::string out;
  ASSERT_EQ(test::Run("age-keygen -o " + Sh((t / "identity.txt").string()) + " 2>&1", &out), 0) << out;
  fs::permissions(t / "identity.txt", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(test::Run("age-keygen -y " + Sh((t / "identity.txt").string()) + " > " + Sh((store / ".age-recipients").string())),
            0);
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"web/forum", "f0rum\nuser: ann\n"}, {"bank", "b4nk"}}) {
    WriteFile(t / "plain", text);
    ASSERT_EQ(test::Run("age -R " + Sh((store / ".age-recipients").string()) + " -o " +
                      Sh((store / (name + ".age")).string()) + " " + Sh((t / "plain").string())),
              0);
  }
  fs::create_directories(store / ".git");
  WriteFile(store / ".git/ignored.age", "not an age file");
  auto guessed = GuessFormat(store.string());
  ASSERT_TRUE(guessed.ok()) << guessed.err.Message();
  EXPECT_EQ(*guessed, ImportFormat::PassageStore);
  auto age = NewAgeProvider((t / "identity.txt").string(), "");
  ASSERT_TRUE(age.ok()) << age.err.Message();
  SourceOptions o;
  ProviderPtr p = age.value;
  o.decryptStoreFile = [p](const std::string& path) { return p->ReadEncryptedBytesFromFile(path, ""); };
  auto d = ReadSource(store.string(), ImportFormat::PassageStore, o);
  ASSERT_TRUE(d.ok()) << d.err.Message();
  ASSERT_EQ(d->entries.size(), 2u);
  EXPECT_EQ(FindEntry(*d, "web/forum")->body, "f0rum\nuser: ann\n");
  EXPECT_EQ(FindEntry(*d, "bank")->body, "b4nk");

  // Imported into a vault, each secret keeps its text exactly.
  TempDir idDir, vault;
  const std::string key = (idDir / "key.txt").string();
  ASSERT_FALSE(GeneratePQIdentity(key, ""));
  auto own = NewAgeProvider(key, "");
  ASSERT_TRUE(own.ok());
  auto plan = BuildImportPlan(*d, vault.str(), "", ClashPolicy::Rename);
  ASSERT_TRUE(plan.ok());
  auto r = RunImport(*plan, *d, {own.value, own.value->GetRecipients()});
  EXPECT_EQ(r.written, 2u);
  ASSERT_EQ(test::Run((BinaryDir() / "keyfern-age").string() + " -d -i " + Sh(key) + " " +
                    Sh((vault / "web/forum.pq").string()),
                &out),
            0);
  EXPECT_EQ(out, "f0rum\nuser: ann\n");
}

}  // namespace
}  // namespace keyfern::test
