// SPDX-License-Identifier: GPL-3.0-or-later
#include "AgeProvider.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "age/Age.h"

using namespace keyfern;
using keyfern::test::ReadText;
using keyfern::test::TempDir;
using keyfern::test::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

struct Key {
  std::string identity;
  std::string recipient;
};

Key MakeKey(age::KeyType type) {
  auto id = age::KeyIdentity::Generate(type);
  EXPECT_TRUE(id.ok()) << id.err.Message();
  if (!id) return {};
  return {(*id)->String(), (*id)->Recipient()->String()};
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An age file encrypted with the library alone (no hint stanza), as another age tool writes it.
Bytes ForeignFile(const std::vector<std::string>& recipients, const std::string& plain = "secret") {
  std::vector<std::shared_ptr<age::Recipient>> rs;
  for (const auto& s : recipients) {
    auto r = age::KeyRecipient::Parse(s);
    EXPECT_TRUE(r.ok()) << r.err.Message();
    if (r) rs.push_back(*r);
  }
  auto out = age::Encrypt(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), rs);
  EXPECT_TRUE(out.ok()) << out.err.Message();
  return out.value;
}

// The identity file content encrypted to a passphrase at a low work factor (fast tests).
Bytes Protect(const std::string& content, const std::string& passphrase, int logN = 10) {
  auto r = age::ScryptRecipient::New(passphrase);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE((*r)->SetWorkFactor(logN));
  auto out = age::Encrypt(reinterpret_cast<const std::uint8_t*>(content.data()), content.size(), {*r});
  EXPECT_TRUE(out.ok()) << out.err.Message();
  return out.value;
}

std::vector<age::Stanza> Stanzas(const Bytes& file) {
  auto h = age::Header::Parse(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  EXPECT_TRUE(h.ok()) << h.err.Message();
  return h.value.stanzas;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class AgeProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x25519 = MakeKey(age::KeyType::X25519);
    idPath = (dir / "key.txt").string();
    root = (dir / "vault").string();
    fs::create_directories(root);
  }

  std::shared_ptr<AgeProvider> Load(const std::string& content, const std::string& passphrase = "") {
    WriteFile(idPath, content);
    auto p = NewAgeProvider(idPath, passphrase);
    EXPECT_TRUE(p.ok()) << p.err.Message();
    return p.value;
  }
  std::shared_ptr<AgeProvider> LoadX25519() { return Load("# own key\n" + x25519.identity + "\n"); }

  void AddContact(const std::string& name, const std::string& content) {
    WriteFile(fs::path(root) / "recipients" / (name + ".txt"), content);
  }

  TempDir dir;
  Key x25519;
  std::string idPath;
  std::string root;
};

// ---------------------------------------------------------------- construction

TEST_F(AgeProviderTest, ConstructorRefusesBadIdentityFiles) {
  const std::string protectedFile = Text(Protect(x25519.identity + "\n", "pw"));
  struct Case {
    std::string name;
    std::string content;  // empty: no file is written
    std::string passphrase;
    std::string want;     // exact message, or a prefix when it ends with ": "
  };
  const std::vector<Case> cases = {
      {"random bytes", std::string("\x8f\x01\xffz\x00\x13 garbage\n\xfe", 14), "", "parse identities: "},
      {"malformed key line", "AGE-SECRET-KEY-1NOTAKEY\n", "", "parse identities: "},
      {"only comments", "# Created: now\n# nothing else\n\n", "", "no identities found in file"},
      {"empty file", "", "", "no identities found in file"},
      {"protected, no passphrase", protectedFile, "", "passphrase required to unlock identity file"},
      {"protected, wrong passphrase", protectedFile, "other", "failed to initialize decryption: "},
      {"protected, header cut", protectedFile.substr(0, 60), "pw", "failed to initialize decryption: "},
      {"protected, payload cut", protectedFile.substr(0, protectedFile.size() - 20), "pw",
       "incorrect Master Password or corrupt file"},
      {"encrypted to a key, not a passphrase", Text(ForeignFile({x25519.recipient})), "pw",
       "failed to initialize decryption: "},
      {"version name only", "age-encryption.org", "pw", "failed to initialize decryption: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(idPath, c.content);
    auto p = NewAgeProvider(idPath, c.passphrase);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.value, nullptr);
    if (c.want.size() > 2 && c.want.substr(c.want.size() - 2) == ": ") {
      EXPECT_THAT(p.err.Message(), StartsWith(c.want));
      EXPECT_GT(p.err.Message().size(), c.want.size());
    } else {
      EXPECT_EQ(p.err.Message(), c.want);
    }
  }
}

TEST_F(AgeProviderTest, ConstructorPathAndPermissionChecks) {
  auto empty = NewAgeProvider("", "");
  EXPECT_EQ(empty.err.Message(), "identity path is empty");

  auto missing = NewAgeProvider((dir / "nope.txt").string(), "");
  EXPECT_THAT(missing.err.Message(), StartsWith("read identity file: "));
  EXPECT_TRUE(missing.err.IsErrno(ENOENT));

  // Group-readable: refused before it is read, so even garbage gives the permission error.
  WriteFile(idPath, "not even an identity", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto loose = NewAgeProvider(idPath, "");
  ASSERT_TRUE(loose.err.Is(ErrorKind::InsecurePerms));
  EXPECT_EQ(loose.err.Find(ErrorKind::InsecurePerms).Path(), idPath);
  EXPECT_EQ(loose.err.Message(), "insecure file permissions on " + idPath);

  // A link is judged by the file it leads to, and the error names the path given.
  const std::string link = (dir / "link.txt").string();
  fs::create_symlink(idPath, link);
  auto viaLink = NewAgeProvider(link, "");
  EXPECT_TRUE(viaLink.err.Is(ErrorKind::InsecurePerms));
  EXPECT_EQ(viaLink.err.Find(ErrorKind::InsecurePerms).Path(), link);

  WriteFile(idPath, x25519.identity + "\n");  // 0600
  auto ok = NewAgeProvider(link, "");
  ASSERT_TRUE(ok.ok()) << ok.err.Message();
  EXPECT_THAT(ok.value->GetRecipients(), ElementsAre(x25519.recipient));
}

TEST_F(AgeProviderTest, ProtectedIdentityFileLoadsWithItsPassphrase) {
  Key second = MakeKey(age::KeyType::X25519);
  const std::string plain = "# Created: x\n" + x25519.identity + "\n" + second.identity + "\n";
  WriteFile(idPath, Text(Protect(plain, "correct horse", 12)));
  auto p = NewAgeProvider(idPath, "correct horse");
  ASSERT_TRUE(p.ok()) << p.err.Message();
  EXPECT_THAT(p.value->GetRecipients(), ElementsAre(x25519.recipient, second.recipient));
  EXPECT_TRUE(p.value->TestPassword("anything"));
}

// Work factors above 20 are refused by the library before any scrypt work: the stanza of a
// file made at a cheap work factor is rewritten to claim a higher one.
TEST_F(AgeProviderTest, ProtectedIdentityAboveWorkFactor20IsRefused) {
  std::string file = Text(Protect(x25519.identity + "\n", "pw", 10));
  for (const std::string logN : {"21", "30"}) {
    std::string crafted = file;
    const auto at = crafted.find(" 10\n");
    ASSERT_NE(at, std::string::npos);
    crafted.replace(at, 4, " " + logN + "\n");
    WriteFile(idPath, crafted);
    auto p = NewAgeProvider(idPath, "pw");
    ASSERT_FALSE(p.ok());
    EXPECT_THAT(p.err.Message(), StartsWith("failed to initialize decryption: "));
    EXPECT_THAT(p.err.Message(), HasSubstr("work factor"));
  }
}

// ---------------------------------------------------------------- own keys

TEST_F(AgeProviderTest, OwnKeysInFileOrder) {
  Key hybrid = MakeKey(age::KeyType::Hybrid);
  auto p = Load("# comment\n\n" + hybrid.identity + "\n# another\n" + x25519.identity + "\n");
  ASSERT_TRUE(p);
  EXPECT_THAT(p->GetRecipients(), ElementsAre(hybrid.recipient, x25519.recipient));
  EXPECT_THAT(hybrid.recipient, StartsWith("age1pq1"));

  struct stat st{};
  ASSERT_EQ(::stat(idPath.c_str(), &st), 0);
  auto list = p->GetAvailableRecipients();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "ML-KEM");
  EXPECT_EQ(list[0].Name, "PQ Hybrid Key");
  EXPECT_EQ(list[0].Fingerprint, hybrid.recipient);
  EXPECT_EQ(list[1].ID, "X25519");
  EXPECT_EQ(list[1].Name, "Personal Age Key");
  EXPECT_EQ(list[1].Fingerprint, x25519.recipient);
  for (const auto& r : list) {
    EXPECT_TRUE(r.HasPrivateKey);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(r.Created), st.st_mtime);
  }

  auto report = p->GetEncryptionInfo();
  ASSERT_TRUE(report.ok());
  EXPECT_FALSE(report->IsStateOfArt);  // the X25519 key clears it
  ASSERT_EQ(report->Keys.size(), 2u);
  EXPECT_EQ(report->Keys[0].Algorithm, "Post-Quantum Hybrid (ML-KEM-768 + X25519)");
  EXPECT_EQ(report->Keys[0].ID, "PQ Identity");
  EXPECT_TRUE(report->Keys[0].IsStateOfArt);
  EXPECT_EQ(report->Keys[0].SecurityReason, "");
  EXPECT_EQ(report->Keys[1].Algorithm, "X25519 (Classical)");
  EXPECT_EQ(report->Keys[1].ID, "X25519 Identity");
  EXPECT_FALSE(report->Keys[1].IsStateOfArt);
  EXPECT_EQ(report->Keys[1].SecurityReason, "Not Post-Quantum resistant.");
  for (const auto& k : report->Keys) EXPECT_TRUE(k.HasPrivateKey);

  auto pqOnly = Load(hybrid.identity + "\n");
  ASSERT_TRUE(pqOnly);
  EXPECT_TRUE(pqOnly->GetEncryptionInfo()->IsStateOfArt);
  pqOnly->Wipe();
  EXPECT_FALSE(pqOnly->GetEncryptionInfo()->IsStateOfArt);
  EXPECT_TRUE(pqOnly->GetEncryptionInfo()->Keys.empty());
}

TEST_F(AgeProviderTest, WipeLeavesALockedProvider) {
  auto p = LoadX25519();
  p->SetVaultRoot(root);
  Key bob = MakeKey(age::KeyType::X25519);
  AddContact("bob", bob.recipient);
  auto cipher = p->Encrypt(ToBytes("hi"));
  ASSERT_TRUE(cipher.ok());

  p->Wipe();
  EXPECT_FALSE(p->TestPassword(""));
  EXPECT_FALSE(p->TestPassword("pw"));
  EXPECT_TRUE(p->GetRecipients().empty());
  auto list = p->GetAvailableRecipients();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "bob");
  EXPECT_EQ(p->Decrypt("", cipher.value).err.Message(), "no identities available");
  EXPECT_EQ(p->Encrypt(ToBytes("x")).err.Message(), "no recipients configured or selected");
  EXPECT_EQ(p->WriteEncryptedBytesToFile((dir / "f.pq").string(), ToBytes("x")).Message(),
            "no recipients configured or selected");
  EXPECT_FALSE(fs::exists(dir / "f.pq"));
  // Contacts still work as targets.
  EXPECT_TRUE(p->EncryptFor(ToBytes("x"), {bob.recipient}).ok());
}

TEST_F(AgeProviderTest, IdentifyNeedsTheWholeVersionLine) {
  auto p = LoadX25519();
  const std::string v = "age-encryption.org/v1\n";
  EXPECT_FALSE(p->Identify({}));
  EXPECT_FALSE(p->Identify(ToBytes(v.substr(0, 21))));
  EXPECT_TRUE(p->Identify(ToBytes(v)));
  EXPECT_TRUE(p->Identify(ToBytes(v + "-> X25519 abc\n")));
  EXPECT_FALSE(p->Identify(ToBytes("age-encryption.org/v2\n")));
  EXPECT_FALSE(p->Identify(ToBytes("-----BEGIN AGE ENCRYPTED FILE-----\n")));
}

TEST_F(AgeProviderTest, DeletePublicKeyIsNotSupported) {
  EXPECT_EQ(LoadX25519()->DeletePublicKey("age1x").Message(), "manual key deletion is not supported for age identities yet");
}

// ---------------------------------------------------------------- encryption

TEST_F(AgeProviderTest, EncryptWritesRealStanzasThenTheHint) {
  auto p = LoadX25519();
  Key bob = MakeKey(age::KeyType::X25519);
  const std::vector<std::string> asked = {"  " + Upper(bob.recipient) + "\t", x25519.recipient, "", "   ", "Carol"};
  auto cipher = p->EncryptFor(ToBytes("payload"), asked);
  ASSERT_TRUE(cipher.ok()) << cipher.err.Message();

  auto stanzas = Stanzas(cipher.value);
  ASSERT_EQ(stanzas.size(), 3u);
  EXPECT_EQ(stanzas[0].type, "X25519");
  EXPECT_EQ(stanzas[1].type, "X25519");
  EXPECT_EQ(stanzas[2].type, "keyfern");
  EXPECT_THAT(stanzas[2].args, ElementsAre(bob.recipient, x25519.recipient, "carol"));
  EXPECT_EQ(stanzas[2].body, ToBytes("v1"));

  // The exact bytes: the hint line, "djE", then the MAC line.
  const std::string text = Text(cipher.value);
  const std::string hintLine = "\n-> keyfern " + bob.recipient + " " + x25519.recipient + " carol\ndjE\n--- ";
  EXPECT_NE(text.find(hintLine), std::string::npos);

  auto plain = p->Decrypt("", cipher.value);
  ASSERT_TRUE(plain.ok()) << plain.err.Message();
  EXPECT_EQ(Text(plain.value), "payload");
}

TEST_F(AgeProviderTest, EncryptDefaultsToOwnKeys) {
  Key hybrid = MakeKey(age::KeyType::Hybrid);
  auto p = Load(hybrid.identity + "\n");
  ASSERT_TRUE(p);
  auto viaEncrypt = p->Encrypt(ToBytes("x"));
  ASSERT_TRUE(viaEncrypt.ok()) << viaEncrypt.err.Message();
  auto stanzas = Stanzas(viaEncrypt.value);
  ASSERT_EQ(stanzas.size(), 2u);
  EXPECT_EQ(stanzas[0].type, "mlkem768x25519");
  EXPECT_THAT(stanzas[1].args, ElementsAre(hybrid.recipient));
  EXPECT_EQ(Text(p->Decrypt("", viaEncrypt.value).value), "x");

  const std::string path = (dir / "a.pq").string();
  ASSERT_FALSE(p->WriteEncryptedTextToFile(path, "text"));
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  auto back = p->ReadEncryptedTextFromFile(path, "");
  ASSERT_TRUE(back.ok()) << back.err.Message();
  EXPECT_EQ(back.value, "text");
}

TEST_F(AgeProviderTest, EncryptRefusals) {
  auto p = LoadX25519();
  Key bob = MakeKey(age::KeyType::X25519);
  Key pq = MakeKey(age::KeyType::Hybrid);
  struct Case {
    std::string name;
    std::vector<std::string> list;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hybrid with X25519", {pq.recipient, bob.recipient}, "cannot mix Post-Quantum and Classical recipients"},
      {"hybrid with malformed X25519", {pq.recipient, "age1broken"}, "cannot mix Post-Quantum and Classical recipients"},
      {"malformed hybrid with X25519", {"age1pq1broken", bob.recipient}, "cannot mix Post-Quantum and Classical recipients"},
      {"neither prefix", {"bob", "AGE-SECRET-KEY-1ABC", "  "}, "failed to parse any valid age recipients"},
      {"only malformed", {"age1nope"}, "failed to parse any valid age recipients"},
      {"only blanks", {" ", "\t"}, "failed to parse any valid age recipients"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p->EncryptFor(ToBytes("x"), c.list);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_TRUE(r.value.empty());
  }
  // Nothing is written when encryption fails, and an existing file stays as it was.
  const std::string path = (dir / "keep.pq").string();
  WriteFile(path, "old");
  EXPECT_EQ(p->WriteEncryptedBytesToFilePath(path, ToBytes("x"), cases[0].list).Message(), cases[0].want);
  EXPECT_EQ(ReadText(path), "old");
}

// The hybrid type is told by "age1pq1" (its prefix and bech32's separator): an X25519 key whose
// data begins with "pq" is still classical and must be usable.
TEST_F(AgeProviderTest, X25519KeyBeginningWithPqIsClassical) {
  Key odd;
  for (int i = 0; i < 200000 && odd.recipient.rfind("age1pq", 0) != 0; ++i) odd = MakeKey(age::KeyType::X25519);
  ASSERT_THAT(odd.recipient, StartsWith("age1pq"));
  auto p = LoadX25519();
  auto cipher = p->EncryptFor(ToBytes("x"), {odd.recipient, x25519.recipient});
  ASSERT_TRUE(cipher.ok()) << cipher.err.Message();
  auto stanzas = Stanzas(cipher.value);
  ASSERT_EQ(stanzas.size(), 3u);
  EXPECT_EQ(stanzas[0].type, "X25519");
  EXPECT_TRUE(stanzas[2].Validate().ok());
}

// An entry that cannot stand as a stanza argument would break the header for every reader.
TEST_F(AgeProviderTest, HintLeavesOutEntriesThatWouldBreakTheHeader) {
  auto p = LoadX25519();
  auto cipher = p->EncryptFor(ToBytes("x"), {x25519.recipient, "age1abc def", "bob\x01"});
  // "age1abc def" is a classical entry that fails to parse; the real one still carries the file.
  ASSERT_TRUE(cipher.ok()) << cipher.err.Message();
  auto stanzas = Stanzas(cipher.value);
  ASSERT_EQ(stanzas.size(), 2u);
  EXPECT_THAT(stanzas[1].args, ElementsAre(x25519.recipient));
  EXPECT_EQ(Text(p->Decrypt("", cipher.value).value), "x");
}

// ---------------------------------------------------------------- contacts

TEST_F(AgeProviderTest, AddRecipientWritesTheContactFile) {
  auto p = LoadX25519();
  EXPECT_EQ(p->AddRecipient("Bob", "age1x").Message(), "no vault root loaded");
  p->SetVaultRoot(root);

  ASSERT_FALSE(p->AddRecipient("Bob", " age1anything\n"));
  const fs::path folder = fs::path(root) / "recipients";
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(ReadText(folder / "Bob.txt"), " age1anything\n");  // unchanged, unchecked
  EXPECT_EQ(fs::status(folder / "Bob.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(p->AddRecipient("Bob", "age1second"));
  EXPECT_EQ(ReadText(folder / "Bob.txt"), "age1second");
  ASSERT_FALSE(p->AddRecipient(".hidden", "age1h"));
  EXPECT_EQ(ReadText(folder / ".hidden.txt"), "age1h");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"a/b", "invalid characters in recipient name"},   {"../evil", "invalid characters in recipient name"},
      {"a\\b", "invalid characters in recipient name"},  {"/", "invalid characters in recipient name"},
      {"..", "invalid recipient name"},                  {".", "invalid recipient name"},
      {"", "invalid recipient name"},
  };
  for (const auto& [name, want] : bad) EXPECT_EQ(p->AddRecipient(name, "age1x").Message(), want) << name;
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"Bob.txt", ".hidden.txt"}));

  // A root that does not exist: the folder cannot be made.
  p->SetVaultRoot((dir / "missing").string());
  EXPECT_TRUE(p->AddRecipient("Bob", "age1x").IsErrno(ENOENT));
}

TEST_F(AgeProviderTest, ContactListingSkipsWhatIsNotAContact) {
  auto p = LoadX25519();
  Key a = MakeKey(age::KeyType::X25519);
  Key b = MakeKey(age::KeyType::Hybrid);
  AddContact("zed", "\n  " + a.recipient + " \n\n");
  AddContact("amy", b.recipient);
  AddContact("junk", "\x01\x02 not a key at all \xff");
  AddContact("shouting", Upper(a.recipient));
  AddContact("empty", "");
  WriteFile(fs::path(root) / "recipients" / "notes.md", a.recipient);
  WriteFile(fs::path(root) / "recipients" / "upper.TXT", a.recipient);
  fs::create_directories(fs::path(root) / "recipients" / "folder.txt");
  fs::create_symlink("/nonexistent", fs::path(root) / "recipients" / "dangling.txt");
  ASSERT_EQ(::mkfifo((fs::path(root) / "recipients" / "pipe.txt").c_str(), 0600), 0);

  EXPECT_EQ(p->GetAvailableRecipients().size(), 1u);  // no root yet: own key only
  p->SetVaultRoot(root);
  auto list = p->GetAvailableRecipients();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "Personal Age Key");
  EXPECT_EQ(list[1].Name, "amy");
  EXPECT_EQ(list[1].Fingerprint, b.recipient);
  EXPECT_EQ(list[2].Name, "zed");
  EXPECT_EQ(list[2].Fingerprint, a.recipient);
  struct stat st{};
  ASSERT_EQ(::stat((fs::path(root) / "recipients" / "zed.txt").c_str(), &st), 0);
  for (std::size_t i = 1; i < list.size(); ++i) {
    EXPECT_EQ(list[i].ID, "External");
    EXPECT_FALSE(list[i].HasPrivateKey);
  }
  EXPECT_EQ(std::chrono::system_clock::to_time_t(list[2].Created), st.st_mtime);
}

// Contacts are kept parsed between calls; every kind of change to the folder or a file shows at
// the next call. Before each change the provider has seen the folder long enough for the file
// times alone to tell the change (a file changed in the clock tick it was read in is read again).
TEST_F(AgeProviderTest, ContactsAreReadAgainWhenTheirFilesChange) {
  auto p = LoadX25519();
  p->SetVaultRoot(root);
  Key a = MakeKey(age::KeyType::X25519), b = MakeKey(age::KeyType::X25519), c = MakeKey(age::KeyType::X25519);
  const fs::path folder = fs::path(root) / "recipients";
  AddContact("amy", a.recipient);
  AddContact("bob", b.recipient);
  const std::string other = (dir / "other").string();
  WriteFile(fs::path(other) / "recipients" / "zoe.txt", c.recipient);
  auto contacts = [&] {
    std::vector<std::string> out;
    for (const auto& r : p->GetAvailableRecipients())
      if (!r.HasPrivateKey) out.push_back(r.Name + "=" + r.Fingerprint.substr(0, 12));
    return out;
  };
  const auto id = [](const Key& k) { return k.recipient.substr(0, 12); };

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> want;
  } steps[] = {
      {"nothing", [] {}, {"amy=" + id(a), "bob=" + id(b)}},
      {"rewritten in place, same size",
       [&] {
         std::ofstream out(folder / "bob.txt", std::ios::in | std::ios::out | std::ios::binary);
         out << c.recipient;
       },
       {"amy=" + id(a), "bob=" + id(c)}},
      {"added", [&] { ASSERT_FALSE(p->AddRecipient("cat", b.recipient)); }, {"amy=" + id(a), "bob=" + id(c), "cat=" + id(b)}},
      {"replaced atomically", [&] { ASSERT_FALSE(p->AddRecipient("amy", c.recipient)); },
       {"amy=" + id(c), "bob=" + id(c), "cat=" + id(b)}},
      {"removed", [&] { fs::remove(folder / "cat.txt"); }, {"amy=" + id(c), "bob=" + id(c)}},
      {"renamed", [&] { fs::rename(folder / "bob.txt", folder / "ann.txt"); }, {"amy=" + id(c), "ann=" + id(c)}},
      {"folder replaced",
       [&] {
         fs::rename(folder, dir / "old-recipients");
         WriteFile(folder / "new.txt", a.recipient);
       },
       {"new=" + id(a)}},
      {"folder gone", [&] { fs::rename(folder, dir / "gone-recipients"); }, {}},
      {"other vault", [&] { p->SetVaultRoot(other); }, {"zoe=" + id(c)}},
  };
  for (const Step& s : steps) {
    (void)contacts();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    (void)contacts();  // now kept by file times that are well in the past
    s.change();
    EXPECT_EQ(contacts(), s.want) << s.what;
  }
}

TEST_F(AgeProviderTest, RemoveRecipientDeletesTheMatchingContact) {
  auto p = LoadX25519();
  EXPECT_EQ(p->RemoveRecipient("age1x").Message(), "no vault root loaded");
  p->SetVaultRoot(root);
  Key a = MakeKey(age::KeyType::X25519);
  AddContact("a", "  " + a.recipient + "\n");
  AddContact("other", "age1other");

  EXPECT_EQ(p->RemoveRecipient(x25519.recipient).Message(), "recipient key not found in vault");  // own key
  EXPECT_EQ(p->RemoveRecipient(Upper(a.recipient)).Message(), "recipient key not found in vault");
  EXPECT_EQ(p->RemoveRecipient(" " + a.recipient).Message(), "recipient key not found in vault");
  EXPECT_FALSE(p->RemoveRecipient(a.recipient));
  EXPECT_FALSE(fs::exists(fs::path(root) / "recipients" / "a.txt"));
  EXPECT_TRUE(fs::exists(fs::path(root) / "recipients" / "other.txt"));
  EXPECT_EQ(p->RemoveRecipient(a.recipient).Message(), "recipient key not found in vault");
}

// Root ignores permission bits, so the listing runs in a child that has dropped to nobody.
TEST_F(AgeProviderTest, UnreadableContactsGiveFewerEntries) {
  struct passwd* nobody = ::getpwnam("nobody");
  struct group* nogroup = ::getgrnam("nogroup");
  ASSERT_TRUE(nobody && nogroup);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nogroup->gr_gid;

  Key a = MakeKey(age::KeyType::X25519);
  Key b = MakeKey(age::KeyType::X25519);
  const std::string open = (dir / "open").string();
  const std::string closed = (dir / "closed").string();
  // "open": a readable folder with one readable and one unreadable contact.
  WriteFile(fs::path(open) / "recipients" / "a.txt", a.recipient, fs::perms::owner_read | fs::perms::others_read);
  WriteFile(fs::path(open) / "recipients" / "b.txt", b.recipient);  // 0600, root's
  // "closed": the folder itself cannot be read.
  WriteFile(fs::path(closed) / "recipients" / "a.txt", a.recipient, fs::perms::owner_read | fs::perms::others_read);
  for (const auto& d : {dir.path(), fs::path(open), fs::path(open) / "recipients", fs::path(closed)})
    fs::permissions(d, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(fs::path(closed) / "recipients", fs::perms::owner_all);
  WriteFile(idPath, x25519.identity + "\n");
  ASSERT_EQ(::chown(idPath.c_str(), uid, gid), 0);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(10);
    auto p = NewAgeProvider(idPath, "");
    if (!p) ::_exit(11);
    p.value->SetVaultRoot(open);
    auto list = p.value->GetAvailableRecipients();
    if (list.size() != 2 || list[1].Name != "a") code |= 1;
    if (p.value->RemoveRecipient(b.recipient).Message() != "recipient key not found in vault") code |= 2;
    p.value->SetVaultRoot(closed);
    if (p.value->GetAvailableRecipients().size() != 1) code |= 4;
    if (p.value->RemoveRecipient(a.recipient).Message() != "recipient key not found in vault") code |= 8;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: unreadable contact listed, 2: unreadable contact removed, "
                                       "4: unreadable folder listed, 8: removal in unreadable folder";
  EXPECT_TRUE(fs::exists(fs::path(open) / "recipients" / "b.txt"));
}

// ---------------------------------------------------------------- metadata

TEST_F(AgeProviderTest, MetadataNamesKnownRecipientsFromTheHint) {
  Key own = MakeKey(age::KeyType::Hybrid);
  auto p = Load(own.identity + "\n");
  ASSERT_TRUE(p);
  p->SetVaultRoot(root);
  Key c1 = MakeKey(age::KeyType::Hybrid), c2 = MakeKey(age::KeyType::Hybrid), c3 = MakeKey(age::KeyType::Hybrid);
  AddContact("c1", c1.recipient);
  AddContact("c2", c2.recipient);
  AddContact("c3", c3.recipient);

  const std::string path = (dir / "f.pq").string();
  ASSERT_FALSE(p->WriteEncryptedBytesToFilePath(path, ToBytes("s"), {c1.recipient, Upper(c2.recipient), c3.recipient}));
  fs::remove(fs::path(root) / "recipients" / "c2.txt");

  auto meta = p->GetFileMetadata(path);
  ASSERT_TRUE(meta.ok()) << meta.err.Message();
  EXPECT_EQ(meta->Format, "Age (v1)");
  EXPECT_TRUE(meta->IsStateOfArt);
  EXPECT_EQ(meta->SecurityStatus, "Post-Quantum Protected (ML-KEM-768)");
  EXPECT_EQ(meta->RecipientInfo, "Encrypted for 2 Recipients");
  EXPECT_THAT(meta->Recipients, ElementsAre("c1", "c3"));
  EXPECT_THAT(meta->RecipientFingerprints, ElementsAre(c1.recipient, c3.recipient));

  // The own key is recognised by unwrapping, hint or not.
  ASSERT_FALSE(p->WriteEncryptedBytesToFile(path, ToBytes("s")));
  meta = p->GetFileMetadata(path);
  EXPECT_THAT(meta->Recipients, ElementsAre("PQ Hybrid Key"));
  EXPECT_EQ(meta->RecipientInfo, "Encrypted for 1 Recipients");
}

TEST_F(AgeProviderTest, MetadataOfFilesFromOtherTools) {
  auto p = LoadX25519();
  p->SetVaultRoot(root);
  Key stranger = MakeKey(age::KeyType::X25519);
  Key contact = MakeKey(age::KeyType::X25519);
  AddContact("contact", contact.recipient);
  const std::string path = (dir / "f.age").string();
  struct Case {
    std::string name;
    Bytes file;
    std::string status;
    std::string info;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"own key, no hint", ForeignFile({x25519.recipient, stranger.recipient}), "Classical Secure (X25519)",
       "Encrypted for 1 Recipients", {"Personal Age Key"}},
      // A contact cannot be recognised without the hint: the file is anonymous to us.
      {"contact only, no hint", ForeignFile({contact.recipient}), "Classical Secure (X25519)", "Anonymous Recipients", {}},
      {"passphrase", Protect("x", "pw"), "Passphrase Protected (Scrypt)", "Symmetric (Scrypt)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, Text(c.file));
    auto meta = p->GetFileMetadata(path);
    ASSERT_TRUE(meta.ok()) << meta.err.Message();
    EXPECT_EQ(meta->SecurityStatus, c.status);
    EXPECT_EQ(meta->RecipientInfo, c.info);
    EXPECT_FALSE(meta->IsStateOfArt);
    EXPECT_EQ(meta->Recipients, c.names);
  }

  // Only foreign stanzas; hint names that match no record are not reported.
  const std::string unknown = "age-encryption.org/v1\n-> example.com/enigma abc\ndjE\n-> keyfern age1gone\ndjE\n--- "
                              "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\npayload";
  WriteFile(path, unknown);
  auto meta = p->GetFileMetadata(path);
  ASSERT_TRUE(meta.ok()) << meta.err.Message();
  EXPECT_EQ(meta->SecurityStatus, "Unknown Age Recipient");
  EXPECT_EQ(meta->RecipientInfo, "Anonymous Recipients");
  EXPECT_TRUE(meta->Recipients.empty());
}

// Only the header is read: a damaged payload does not matter, a damaged header does.
TEST_F(AgeProviderTest, MetadataReadsOnlyTheHeader) {
  auto p = LoadX25519();
  auto cipher = p->Encrypt(ToBytes(std::string(100000, 'x')));
  ASSERT_TRUE(cipher.ok());
  const std::string path = (dir / "f.pq").string();
  Bytes cut(cipher.value.begin(), cipher.value.begin() + 400);  // the header and a little payload
  WriteFile(path, Text(cut));
  auto meta = p->GetFileMetadata(path);
  ASSERT_TRUE(meta.ok()) << meta.err.Message();
  EXPECT_THAT(meta->Recipients, ElementsAre("Personal Age Key"));
  EXPECT_FALSE(p->ReadEncryptedBytesFromFile(path, "").ok());

  WriteFile(path, "age-encryption.org/v1\n-> X25519\n");
  EXPECT_FALSE(p->GetFileMetadata(path).ok());
  auto missing = p->GetFileMetadata((dir / "none.pq").string());
  EXPECT_TRUE(missing.err.IsErrno(ENOENT));
  EXPECT_TRUE(p->ReadEncryptedBytesFromFile((dir / "none.pq").string(), "").err.IsErrno(ENOENT));
}

// ---------------------------------------------------------------- concurrency

// Readers on several threads while the root is swapped and the keys wiped: every reader sees a
// whole old or a whole new state. Run under ThreadSanitizer as well.
TEST_F(AgeProviderTest, RootAndWipeAreSafeAgainstConcurrentReaders) {
  auto p = LoadX25519();
  const std::string rootA = (dir / "a").string(), rootB = (dir / "b").string();
  Key a1 = MakeKey(age::KeyType::X25519), b1 = MakeKey(age::KeyType::X25519), b2 = MakeKey(age::KeyType::X25519);
  WriteFile(fs::path(rootA) / "recipients" / "a1.txt", a1.recipient);
  WriteFile(fs::path(rootB) / "recipients" / "b1.txt", b1.recipient);
  WriteFile(fs::path(rootB) / "recipients" / "b2.txt", b2.recipient);
  const std::string file = (dir / "f.pq").string();
  ASSERT_FALSE(p->WriteEncryptedBytesToFilePath(file, ToBytes("s"), {x25519.recipient, a1.recipient, b1.recipient}));
  p->SetVaultRoot(rootA);

  const std::set<std::vector<std::string>> contactSets = {{"a1"}, {"b1", "b2"}};
  std::atomic<bool> stop{false};
  std::atomic<bool> wiped{false};
  std::atomic<int> faults{0};
  std::atomic<long> rounds{0};
  auto reader = [&](int which) {
    while (!stop.load()) {
      const bool wipedBefore = wiped.load();
      switch (which) {
        case 0: {
          auto list = p->GetAvailableRecipients();
          std::vector<std::string> contacts;
          std::size_t own = 0;
          for (const auto& r : list) {
            if (r.HasPrivateKey)
              ++own;
            else
              contacts.push_back(r.Name);
          }
          if (!contactSets.count(contacts) || own > 1 || (wipedBefore && own != 0)) ++faults;
          break;
        }
        case 1: {
          auto meta = p->GetFileMetadata(file);
          if (!meta || (meta->Recipients.size() != 1 && meta->Recipients.size() != 2)) ++faults;
          break;
        }
        case 2: {
          auto r = p->GetRecipients();
          auto c = p->Encrypt(ToBytes("x"));
          if (r.size() > 1 || (wipedBefore && (!r.empty() || c.ok() || p->TestPassword("")))) ++faults;
          break;
        }
        default: {
          auto c = p->EncryptFor(ToBytes("x"), {x25519.recipient, a1.recipient});
          auto d = p->Decrypt("", c.value);
          if (!c || (wipedBefore && d.ok()) || (d.ok() && Text(d.value) != "x")) ++faults;
        }
      }
      ++rounds;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(reader, i);
  for (int i = 0; i < 200; ++i) p->SetVaultRoot(i % 2 ? rootA : rootB);
  p->Wipe();
  wiped = true;
  for (int i = 0; i < 50; ++i) p->SetVaultRoot(i % 2 ? rootA : rootB);
  const long after = rounds.load();
  while (rounds.load() < after + 20) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_TRUE(p->GetRecipients().empty());
}

// ---------------------------------------------------------------- identity generation

TEST_F(AgeProviderTest, GeneratedIdentityFile) {
  const std::string path = (dir / "new.txt").string();
  WriteFile(path, "previous");
  ASSERT_FALSE(GeneratePQIdentity(path, ""));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = ReadText(path);
  std::smatch m;
  const std::regex form(
      "# Created: (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d))\n"
      "# Recipient: (age1pq1[a-z0-9]+)\n"
      "(AGE-SECRET-KEY-PQ-1[A-Z0-9]+)\n");
  ASSERT_TRUE(std::regex_match(text, m, form)) << text.substr(0, 200);
  auto p = NewAgeProvider(path, "");
  ASSERT_TRUE(p.ok()) << p.err.Message();
  EXPECT_THAT(p.value->GetRecipients(), ElementsAre(m[3].str()));

  // Another call makes another key and replaces the file.
  ASSERT_FALSE(GeneratePQIdentity(path, ""));
  EXPECT_NE(ReadText(path), text);

  EXPECT_TRUE(GeneratePQIdentity((dir / "no" / "such" / "dir.txt").string(), "").IsErrno(ENOENT));
}

TEST_F(AgeProviderTest, GeneratedProtectedIdentityFile) {
  const std::string path = (dir / "new.txt").string();
  ASSERT_FALSE(GeneratePQIdentity(path, "pass phrase"));
  const Bytes content = keyfern::test::ReadBytes(path);
  auto stanzas = Stanzas(content);
  ASSERT_EQ(stanzas.size(), 1u);
  EXPECT_EQ(stanzas[0].type, "scrypt");
  ASSERT_EQ(stanzas[0].args.size(), 2u);
  EXPECT_EQ(stanzas[0].args[1], "18");

  EXPECT_EQ(NewAgeProvider(path, "").err.Message(), "passphrase required to unlock identity file");
  auto p = NewAgeProvider(path, "pass phrase");
  ASSERT_TRUE(p.ok()) << p.err.Message();
  ASSERT_EQ(p.value->GetRecipients().size(), 1u);
  EXPECT_THAT(p.value->GetRecipients()[0], StartsWith("age1pq1"));
}

}  // namespace
