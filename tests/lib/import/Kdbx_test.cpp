// SPDX-License-Identifier: GPL-3.0-or-later
// KeePass databases made by keepassxc-cli (KDBX 3.1 and 4.0 with AES-KDF, every kind of key
// file) and by File::KDBX checked by keepassxc-cli (KDBX 4 with Argon2 and ChaCha20).
#include <gtest/gtest.h>

#include <cstring>

#include "ImportTestSupport.h"
#include "Kdbx.h"
#include "Salsa20.h"

namespace keyfern::test {
namespace {

using import::ImportedData;
using import::KdbxKey;
using import::ReadKdbx;

KdbxKey passwordKey(const std::string& pw) {
  KdbxKey k;
  k.hasPassword = true;
  k.password = pw;
  return k;
}

// What keepass-source.xml holds, however the database around it was made.
void expectSourceEntries(const ImportedData& d) {
  ASSERT_EQ(d.entries.size(), 7u);
  const auto* bank = FindEntry(d, "Bank");
  ASSERT_TRUE(bank);
  EXPECT_EQ(bank->password, "b4nk & \"quotes\" <ok>");
  EXPECT_EQ(bank->username, "12345678");
  ASSERT_EQ(bank->urls.size(), 1u);
  EXPECT_EQ(bank->urls[0], "https://bank.example");
  EXPECT_NE(bank->totp.find("otpauth://totp/"), std::string::npos) << bank->totp;
  EXPECT_NE(bank->totp.find("secret=JBSWY3DPEHPK3PXP"), std::string::npos) << bank->totp;
  EXPECT_NE(bank->totp.find("digits=8"), std::string::npos) << bank->totp;
  const auto* gh = FindEntry(d, "Email/GitHub");
  ASSERT_TRUE(gh);
  EXPECT_EQ(gh->password, "gh-pa$$ wörd");
  EXPECT_EQ(gh->username, "alice");
  ASSERT_EQ(gh->urls.size(), 2u);
  EXPECT_EQ(gh->urls[0], "https://github.com/login");
  EXPECT_EQ(gh->urls[1], "https://gist.github.com");
  EXPECT_EQ(FieldOf(*gh, "recovery code"), "ABCD-EFGH");
  EXPECT_EQ(gh->totp, "otpauth://totp/GitHub:alice?secret=GEZDGNBVGY3TQOJQ&period=30&digits=6&issuer=GitHub");
  EXPECT_EQ(gh->notes, "first line\nsecond line");
  ASSERT_EQ(gh->attachments.size(), 1u);
  EXPECT_EQ(gh->attachments[0], "readme.txt");
  ASSERT_TRUE(FindEntry(d, "Email/Work/Mail/Server"));
  EXPECT_EQ(FindEntry(d, "Email/Work/Mail/Server")->password, "smtp-pw");
  ASSERT_TRUE(FindEntry(d, ".hidden"));
  const auto* old = FindEntry(d, "Recycle Bin/Old");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->inRecycleBin);
  EXPECT_FALSE(gh->inRecycleBin);
  int shops = 0;
  for (const auto& e : d.entries) {
    if (e.title == "Shop") ++shops;
    EXPECT_NE(e.password, "old-github-password") << "a history entry was read as an entry";
  }
  EXPECT_EQ(shops, 2);
}

TEST(Kdbx, ReadsDatabasesOfEveryVersionCipherAndKdf) {
  TempDir t;
  // keepassxc-cli writes KDBX 3.1; custom data in an entry makes it write KDBX 4.0.
  std::string xml = ReadText(ImportFixtures() / "keepass-source.xml");
  const std::string marker = "<String><Key>Title</Key><Value>Bank</Value></String>";
  std::string xml4 = xml;
  xml4.replace(xml4.find(marker), 0, "<CustomData><Item><Key>k</Key><Value>v</Value></Item></CustomData>");
  WriteFile(t / "v4.xml", xml4);
  MakeKeePassDb(ImportFixtures() / "keepass-source.xml", t / "v31.kdbx", "secret", std::nullopt);
  MakeKeePassDb(t / "v4.xml", t / "v40.kdbx", "secret", std::nullopt);
  struct Case {
    fs::path db;
    std::string format;
  } cases[] = {
      {t / "v31.kdbx", "KeePass database (KDBX 3.1)"},
      {t / "v40.kdbx", "KeePass database (KDBX 4.0)"},
      {ImportFixtures() / "kdbx4-argon2id-chacha20.kdbx", "KeePass database (KDBX 4.0)"},
      {ImportFixtures() / "kdbx41-argon2d-aes.kdbx", "KeePass database (KDBX 4.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db.string());
    auto d = ReadKdbx(ReadBytes(c.db), passwordKey("secret"));
    ASSERT_TRUE(d.ok()) << d.err.Message();
    EXPECT_EQ(d->format, c.format);
    expectSourceEntries(*d);
  }
}

TEST(Kdbx, OpensWithEveryKindOfKeyFile) {
  TempDir t;
  std::vector<std::uint8_t> raw32(32);
  for (int i = 0; i < 32; ++i) raw32[i] = static_cast<std::uint8_t>(i * 9 + 1);
  WriteFile(t / "raw32.key", raw32);
  WriteFile(t / "hex64.key", "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF");
  WriteFile(t / "other.key", "any file at all is a key file: its SHA-256 is the key\n");
  // KeePass XML key files, version 1.0 (base64) and 2.0 (hex with a check of the SHA-256's
  // first four bytes), written from KeePass's description of the key file format.
  WriteFile(t / "v1.keyx",
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile><Meta><Version>1.00</Version></Meta>"
            "<Key><Data>AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=</Data></Key></KeyFile>\n");
  WriteFile(t / "v2.keyx",
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile>\n\t<Meta>\n\t\t<Version>2.0</Version>\n\t</Meta>\n"
            "\t<Key>\n\t\t<Data Hash=\"AE216C2E\">\n\t\t\t0102030405060708 090A0B0C0D0E0F10\n"
            "\t\t\t1112131415161718 191A1B1C1D1E1F20\n\t\t</Data>\n\t</Key>\n</KeyFile>\n");
  struct Case {
    const char* name;
    std::optional<std::string> password;
    fs::path keyFile;
  } cases[] = {
      {"generated", std::nullopt, t / "generated.key"}, {"raw32", std::nullopt, t / "raw32.key"},
      {"hex64", std::nullopt, t / "hex64.key"},          {"other", std::nullopt, t / "other.key"},
      {"xml-v1", std::nullopt, t / "v1.keyx"},           {"xml-v2", std::nullopt, t / "v2.keyx"},
      {"both", std::string("secret"), t / "v2.keyx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path db = t / (std::string(c.name) + ".kdbx");
    MakeKeePassDb(ImportFixtures() / "keepass-source.xml", db, c.password, c.keyFile);
    KdbxKey k;
    k.hasKeyFile = true;
    k.keyFile = ReadBytes(c.keyFile);
    if (c.password) {
      k.hasPassword = true;
      k.password = *c.password;
    }
    auto d = ReadKdbx(ReadBytes(db), k);
    ASSERT_TRUE(d.ok()) << d.err.Message();
    expectSourceEntries(*d);
    // The key file alone, when a password is needed too, is the wrong key.
    if (c.password) {
      k.hasPassword = false;
      EXPECT_EQ(ReadKdbx(ReadBytes(db), k).err.Message(), "wrong password or key file");
    }
  }
}

TEST(Kdbx, WrongPasswordOrKeyFileIsSaidSo) {
  TempDir t;
  MakeKeePassDb(ImportFixtures() / "keepass-source.xml", t / "v31.kdbx", "secret", std::nullopt);
  for (const fs::path& db : {t / "v31.kdbx", ImportFixtures() / "kdbx4-argon2id-chacha20.kdbx",
                             ImportFixtures() / "kdbx41-argon2d-aes.kdbx"}) {
    SCOPED_TRACE(db.string());
    auto d = ReadKdbx(ReadBytes(db), passwordKey("Secret"));
    EXPECT_EQ(d.err.Message(), "wrong password or key file");
    EXPECT_TRUE(d->entries.empty());
    KdbxKey withFile = passwordKey("secret");
    withFile.hasKeyFile = true;
    withFile.keyFile = ToBytes("not the key file");
    EXPECT_EQ(ReadKdbx(ReadBytes(db), withFile).err.Message(), "wrong password or key file");
  }
  EXPECT_EQ(ReadKdbx(ReadBytes(t / "v31.kdbx"), KdbxKey{}).err.Message(),
            "a password or a key file is needed to open the database");
}

TEST(Kdbx, DamageIsReportedAndNothingIsRead) {
  TempDir t;
  MakeKeePassDb(ImportFixtures() / "keepass-source.xml", t / "v31.kdbx", "secret", std::nullopt);
  const auto v31 = ReadBytes(t / "v31.kdbx");
  const auto v4 = ReadBytes(ImportFixtures() / "kdbx41-argon2d-aes.kdbx");
  auto header4 = import::ParseKdbxHeader(v4);
  ASSERT_TRUE(header4.ok()) << header4.err.Message();
  auto header31 = import::ParseKdbxHeader(v31);
  ASSERT_TRUE(header31.ok());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> file;
  };
  std::vector<Case> cases;
  {  // a byte in the middle of KDBX 3.1's encrypted blocks
    auto f = v31;
    f[header31->headerSize + (f.size() - header31->headerSize) / 2] ^= 0x40;
    cases.push_back({"3.1 payload", f});
  }
  {  // a byte inside KDBX 4's first HMAC block
    auto f = v4;
    f[header4->headerSize + 64 + 36 + 10] ^= 0x01;
    cases.push_back({"4 block", f});
  }
  {  // KDBX 4's header checksum
    auto f = v4;
    f[header4->headerSize + 3] ^= 0x01;
    cases.push_back({"4 header checksum", f});
  }
  cases.push_back({"4 cut short", std::vector<std::uint8_t>(v4.begin(), v4.begin() + long(v4.size() - 100))});
  cases.push_back({"3.1 cut in the header", std::vector<std::uint8_t>(v31.begin(), v31.begin() + 40)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = ReadKdbx(c.file, passwordKey("secret"));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.err.Message().rfind("damaged database: ", 0), 0u) << d.err.Message();
    EXPECT_TRUE(d->entries.empty());
  }
}

TEST(Kdbx, UnsupportedCiphersAndOldFormatsAreNamed) {
  // Twofish, Serpent: a database whose cipher id names them is refused before any key work.
  auto f = ReadBytes(ImportFixtures() / "kdbx41-argon2d-aes.kdbx");
  static const std::uint8_t kAes[16] = {0x31, 0xC1, 0xF2, 0xE6, 0xBF, 0x71, 0x43, 0x50,
                                        0xBE, 0x58, 0x05, 0x21, 0x6A, 0xFC, 0x5A, 0xFF};
  static const std::uint8_t kTwofish[16] = {0xAD, 0x68, 0xF2, 0x9F, 0x57, 0x6F, 0x4B, 0xB9,
                                            0xA3, 0x6A, 0xD4, 0x7A, 0xF9, 0x65, 0x34, 0x6C};
  auto at = std::search(f.begin(), f.end(), std::begin(kAes), std::end(kAes));
  ASSERT_NE(at, f.end());
  std::copy(std::begin(kTwofish), std::end(kTwofish), at);
  auto d = ReadKdbx(f, passwordKey("secret"));
  EXPECT_EQ(d.err.Message(),
            "the database is encrypted with Twofish, which Keyfern cannot read; change its encryption to AES-256 or "
            "ChaCha20 in KeePassXC (Database Settings, Security) and import it again");
  std::vector<std::uint8_t> kdb = {0x03, 0xD9, 0xA2, 0x9A, 0x65, 0xFB, 0x4B, 0xB5, 0, 0, 0, 0};
  EXPECT_NE(ReadKdbx(kdb, passwordKey("x")).err.Message().find("KeePass 1 databases (.kdb) cannot be read"),
            std::string::npos);
  std::vector<std::uint8_t> v5 = {0x03, 0xD9, 0xA2, 0x9A, 0x67, 0xFB, 0x4B, 0xB5, 0, 0, 5, 0};
  EXPECT_EQ(ReadKdbx(v5, passwordKey("x")).err.Message(), "unsupported KeePass database version 5.0");
}

// Salsa20: the specification's quarterround examples, and a key stream computed by
// libsodium 1.0.18 (crypto_stream_salsa20) for KeePass's own nonce.
TEST(Salsa20, MatchesTheSpecificationAndLibsodium) {
  struct Q {
    std::uint32_t in[4], out[4];
  } qs[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
      {{1, 0, 0, 0}, {0x08008145, 0x00000080, 0x00010200, 0x20500000}},
      {{0, 1, 0, 0}, {0x88000100, 0x00000001, 0x00000200, 0x00402000}},
      {{0xe7e8c006, 0xc4f9417d, 0x6479b4b2, 0x68c67137}, {0xe876d72b, 0x9361dfd5, 0xf1460244, 0x948541a3}},
  };
  for (const Q& q : qs) {
    std::uint32_t y[4];
    std::memcpy(y, q.in, sizeof y);
    import::Salsa20QuarterRound(y);
    EXPECT_EQ(std::vector<std::uint32_t>(y, y + 4), std::vector<std::uint32_t>(q.out, q.out + 4));
  }
  std::uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  const std::uint8_t nonce[8] = {0xE8, 0x30, 0x09, 0x4B, 0x97, 0x20, 0x5D, 0x2A};
  std::vector<std::uint8_t> stream(131, 0);
  import::Salsa20 s(key, nonce);
  // Applied in uneven pieces, as protected values consume it.
  s.Apply(stream.data(), 7);
  s.Apply(stream.data() + 7, 64);
  s.Apply(stream.data() + 71, 60);
  std::string hex;
  for (std::uint8_t b : stream) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  EXPECT_EQ(hex,
            "58538c4e383a24951f6f5a9c814a5fa7a757d4102897a9ba29ba58c295874138a55afd231a4c908892d661fcb536d654"
            "98e100e02615a237675e4623b39b8fa46958318605e8c8f61e9169c3a4e94388c82f143ad128fbf0f4c678f49e6085cd"
            "70a9d559992be4c9307a177074ad04d7f3eab8d932a142c862cc1b3990a05263dfd395");
}

}  // namespace
}  // namespace keyfern::test
