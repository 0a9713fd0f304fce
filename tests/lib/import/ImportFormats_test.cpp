// SPDX-License-Identifier: GPL-3.0-or-later
// Exports of other managers: KeePassXC's own XML and CSV exports (made by keepassxc-cli),
// and Bitwarden, 1Password, Chrome and Firefox exports written by hand from each format's
// description; format guessing; and bad input of every kind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "ImportSource.h"
#include "ImportTestSupport.h"
#include "OnePux.h"

namespace keyfern::test {
namespace {

using import::FormatInfo;
using import::ImportedData;
using import::ImportFormat;
using import::ReadSource;
using import::SourceOptions;

ImportedData read(const fs::path& p, ImportFormat f) {
  auto r = ReadSource(p.string(), f, SourceOptions{});
  EXPECT_TRUE(r.ok()) << p << ": " << r.err.Message();
  return std::move(r.value);
}

TEST(ImportFormats, KeePassXcExportsOfADatabase) {
  TempDir t;
  MakeKeePassDb(ImportFixtures() / "keepass-source.xml", t / "db.kdbx", "secret", std::nullopt);
  std::string out;
  ASSERT_EQ(test::Run("printf 'secret\\n' | keepassxc-cli export -q -f xml " + Sh((t / "db.kdbx").string()) + " > " +
                    Sh((t / "export.xml").string()),
                &out),
            0);
  ASSERT_EQ(test::Run("printf 'secret\\n' | keepassxc-cli export -q -f csv " + Sh((t / "db.kdbx").string()) + " > " +
                    Sh((t / "export.csv").string()),
                &out),
            0);
  auto guessedXml = import::GuessFormat((t / "export.xml").string());
  ASSERT_TRUE(guessedXml.ok()) << guessedXml.err.Message();
  EXPECT_EQ(*guessedXml, ImportFormat::KeePassXml);
  ImportedData x = read(t / "export.xml", ImportFormat::KeePassXml);
  EXPECT_EQ(x.format, "KeePass XML");
  const auto* gh = FindEntry(x, "Email/GitHub");
  ASSERT_TRUE(gh);
  EXPECT_EQ(gh->password, "gh-pa$$ wörd");
  EXPECT_EQ(FieldOf(*gh, "recovery code"), "ABCD-EFGH");
  EXPECT_EQ(gh->totp, "otpauth://totp/GitHub:alice?secret=GEZDGNBVGY3TQOJQ&period=30&digits=6&issuer=GitHub");
  ASSERT_TRUE(FindEntry(x, "Recycle Bin/Old"));
  EXPECT_TRUE(FindEntry(x, "Recycle Bin/Old")->inRecycleBin);

  auto guessedCsv = import::GuessFormat((t / "export.csv").string());
  ASSERT_TRUE(guessedCsv.ok()) << guessedCsv.err.Message();
  EXPECT_EQ(*guessedCsv, ImportFormat::KeePassCsv);
  ImportedData c = read(t / "export.csv", ImportFormat::KeePassCsv);
  const auto* ghc = FindEntry(c, "Email/GitHub");
  ASSERT_TRUE(ghc) << ReadText(t / "export.csv");
  EXPECT_EQ(ghc->password, "gh-pa$$ wörd");
  EXPECT_EQ(ghc->username, "alice");
  EXPECT_EQ(ghc->notes, "first line\nsecond line");
  EXPECT_NE(ghc->totp.find("secret=GEZDGNBVGY3TQOJQ"), std::string::npos);
  const auto* bank = FindEntry(c, "Bank");
  ASSERT_TRUE(bank);
  EXPECT_EQ(bank->password, "b4nk & \"quotes\" <ok>");
  for (const auto& e : c.entries) {
    if (e.title == "Old") {
      EXPECT_TRUE(e.inRecycleBin);
    }
  }
}

TEST(ImportFormats, BitwardenJsonAndCsv) {
  ImportedData j = read(ImportFixtures() / "bitwarden.json", ImportFormat::BitwardenJson);
  ASSERT_EQ(j.entries.size(), 5u);
  const auto* m = FindEntry(j, "Social/Mastodon");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->username, "carol");
  EXPECT_EQ(m->password, "t00t,\"pw\"");
  EXPECT_EQ(m->urls, (std::vector<std::string>{"https://mastodon.example", "https://social.example/login"}));
  EXPECT_EQ(FieldOf(*m, "pin"), "4321");
  EXPECT_EQ(m->totp, "otpauth://totp/Mastodon:carol?secret=JBSWY3DPEHPK3PXP&issuer=Mastodon&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(m->notes, "toot\ntoot");
  ASSERT_TRUE(FindEntry(j, "Work/Servers/db1"));
  EXPECT_EQ(FindEntry(j, "Wifi note")->notes, "the wifi key is 0000");
  const auto* visa = FindEntry(j, "Visa");
  ASSERT_TRUE(visa);
  EXPECT_EQ(visa->password, "4111111111111111");
  EXPECT_EQ(FieldOf(*visa, "security code"), "123");
  EXPECT_EQ(FieldOf(*visa, "expires"), "7/2031");
  EXPECT_EQ(FieldOf(*FindEntry(j, "Me"), "email"), "carol@example.org");

  ImportedData c = read(ImportFixtures() / "bitwarden.csv", ImportFormat::BitwardenCsv);
  ASSERT_EQ(c.entries.size(), 3u);
  const auto* mc = FindEntry(c, "Social/Mastodon");
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->password, "t00t,\"pw\"");
  EXPECT_EQ(mc->notes, "toot\ntoot");
  EXPECT_EQ(mc->urls, m->urls);
  EXPECT_EQ(FieldOf(*mc, "recovery"), "a, b");
  EXPECT_EQ(mc->totp, "otpauth://totp/Mastodon:carol?secret=JBSWY3DPEHPK3PXP&issuer=Mastodon");
  EXPECT_TRUE(FindEntry(c, "Work/Servers/db1"));

  auto enc = ReadSource((ImportFixtures() / "bitwarden-encrypted.json").string(), ImportFormat::BitwardenJson, {});
  EXPECT_EQ(enc.err.Message(),
            "this Bitwarden export is encrypted; export the vault again as \"JSON\", not \"JSON (Encrypted)\"");
}

TEST(ImportFormats, OnePasswordExports) {
  ImportedData p = read(ImportFixtures() / "export.1pux", ImportFormat::OnePux);
  EXPECT_EQ(p.format, "1Password 1PUX");
  ASSERT_EQ(p.entries.size(), 4u);
  const auto* shop = FindEntry(p, "Personal/Shop");
  ASSERT_TRUE(shop);
  EXPECT_EQ(shop->username, "gina");
  EXPECT_EQ(shop->password, "g1na-pw");
  EXPECT_EQ(shop->urls, (std::vector<std::string>{"https://shop.example", "https://shop.example/m"}));
  EXPECT_EQ(shop->totp, "otpauth://totp/Shop:gina?secret=JBSWY3DPEHPK3PXP&issuer=Shop");
  EXPECT_EQ(FieldOf(*shop, "PIN"), "9876");
  EXPECT_EQ(FieldOf(*shop, "recovery email"), "backup@example.org");
  EXPECT_EQ(FieldOf(*shop, "tags"), "shopping");
  EXPECT_EQ(shop->notes, "shared account");
  EXPECT_EQ(FindEntry(p, "Personal/Router")->password, "just-a-password");
  EXPECT_EQ(FindEntry(p, "Personal/Passport")->attachments, std::vector<std::string>{"passport.pdf"});
  EXPECT_EQ(FindEntry(p, "Family/Streaming")->password, "n3tfl1x");

  ImportedData c = read(ImportFixtures() / "1password.csv", ImportFormat::OnePasswordCsv);
  ASSERT_EQ(c.entries.size(), 2u);
  const auto* forum = FindEntry(c, "Forum");
  ASSERT_TRUE(forum);
  EXPECT_EQ(forum->password, "pa,ss");
  EXPECT_EQ(forum->notes, "line one\nline two");
  EXPECT_EQ(FieldOf(*forum, "tags"), "web,old");
  EXPECT_EQ(FindEntry(c, "Mail")->totp, "otpauth://totp/Mail:dave?secret=GEZDGNBVGY3TQOJQ&issuer=Mail");
}

TEST(ImportFormats, BrowserExports) {
  ImportedData c = read(ImportFixtures() / "chrome.csv", ImportFormat::ChromeCsv);
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(FindEntry(c, "example.org")->password, "ch,rome");
  const auto* unnamed = FindEntry(c, "noname.example");
  ASSERT_TRUE(unnamed) << "a nameless row takes its host as the title";
  EXPECT_EQ(unnamed->notes, "a note");
  ImportedData f = read(ImportFixtures() / "firefox.csv", ImportFormat::FirefoxCsv);
  ASSERT_EQ(f.entries.size(), 2u);
  EXPECT_EQ(FindEntry(f, "www.example.com")->password, "f1ref0x");
  const auto* intranet = FindEntry(f, "intranet.example");
  ASSERT_TRUE(intranet);
  EXPECT_EQ(FieldOf(*intranet, "realm"), "Intranet");
  EXPECT_EQ(intranet->urls, std::vector<std::string>{"https://intranet.example:8443"});
}

TEST(ImportFormats, GuessedFromContentAndRefusedWhenMisnamed) {
  struct Case {
    const char* file;
    ImportFormat format;
  } cases[] = {
      {"bitwarden.json", ImportFormat::BitwardenJson}, {"bitwarden.csv", ImportFormat::BitwardenCsv},
      {"1password.csv", ImportFormat::OnePasswordCsv}, {"export.1pux", ImportFormat::OnePux},
      {"chrome.csv", ImportFormat::ChromeCsv},         {"firefox.csv", ImportFormat::FirefoxCsv},
      {"keepass-source.xml", ImportFormat::KeePassXml}, {"kdbx41-argon2d-aes.kdbx", ImportFormat::Kdbx},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto g = import::GuessFormat((ImportFixtures() / c.file).string());
    ASSERT_TRUE(g.ok()) << g.err.Message();
    EXPECT_EQ(*g, c.format);
  }
  auto wrong = ReadSource((ImportFixtures() / "bitwarden.json").string(), ImportFormat::ChromeCsv, {});
  EXPECT_EQ(wrong.err.Message(), "the file is Bitwarden JSON, not Chrome CSV");
  auto kdbxAsCsv = ReadSource((ImportFixtures() / "kdbx41-argon2d-aes.kdbx").string(), ImportFormat::KeePassCsv, {});
  EXPECT_EQ(kdbxAsCsv.err.Message(), "the file is KeePass database, not KeePassXC CSV");
  EXPECT_EQ(ReadSource((ImportFixtures() / "chrome.csv").string(), ImportFormat::PassStore, {}).err.Message(),
            "a pass store is a folder; " + (ImportFixtures() / "chrome.csv").string() + " is a file");
}

TEST(ImportFormats, BadInputGetsAClearMessage) {
  TempDir t;
  struct Case {
    const char* name;
    std::string content;
    ImportFormat format;
    std::string message;
  } cases[] = {
      {"empty.csv", "", ImportFormat::ChromeCsv, "the file is empty"},
      {"blank.csv", "\r\n\r\n", ImportFormat::ChromeCsv, "the file is empty"},
      {"open-quote.csv", "name,url,username,password\nx,https://x,u,\"never closed\n", ImportFormat::ChromeCsv,
       "a quoted field starting on line 2 is never closed"},
      {"columns.csv", "name,url,username\nx,https://x,u\n", ImportFormat::ChromeCsv,
       "not a Chrome CSV file: the columns password are missing"},
      {"latin1.csv", "name,url,username,password\nx,https://x,u,\xe9t\xe9\n", ImportFormat::ChromeCsv,
       "the file is not UTF-8 text"},
      {"broken.json", "{\"items\": [", ImportFormat::BitwardenJson, "not valid JSON"},
      {"noitems.json", "{\"folders\": []}", ImportFormat::BitwardenJson, "not a Bitwarden export: it has no items"},
      {"laughs.xml",
       "<?xml version=\"1.0\"?><!DOCTYPE KeePassFile [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
       "<KeePassFile><Root/></KeePassFile>",
       ImportFormat::KeePassXml, "document type declarations are not accepted in a KeePass XML file"},
      {"other.xml", "<?xml version=\"1.0\"?><KeePassFile><Root><Group><Entry>", ImportFormat::KeePassXml,
       "not a valid XML document: no element found at line 1"},
      {"notzip.1pux", "PK\x03\x04 this is no archive", ImportFormat::OnePux,
       "damaged 1PUX export: not a readable zip archive (Not a zip archive)"},
      {"garbage.kdbx", std::string("\x03\xd9\xa2\x9a\x67\xfb\x4b\xb5\x01\x00\x04\x00\x02\x10\x00", 15),
       ImportFormat::Kdbx, "damaged database: the header is cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(t / c.name, c.content);
    auto r = ReadSource((t / c.name).string(), c.format, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.Message(), c.message);
    EXPECT_TRUE(r->entries.empty());
  }
  // A huge file is refused before it is read.
  {
    const int fd = ::open((t / "huge.csv").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, import::kMaxImportFileSize + 1), 0);
    ::close(fd);
    auto r = ReadSource((t / "huge.csv").string(), ImportFormat::ChromeCsv, {});
    EXPECT_EQ(r.err.Message(), "the file is too large to import (256 MiB; at most 256 MiB)");
  }
  // An archive without export.data is not a 1PUX export.
  EXPECT_EQ(import::ReadOnePux(ReadBytes(ImportFixtures() / "kdbx41-argon2d-aes.kdbx")).err.Message().rfind("damaged 1PUX", 0), 0u);
}

}  // namespace
}  // namespace keyfern::test
