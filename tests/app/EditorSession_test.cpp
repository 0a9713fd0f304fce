// SPDX-License-Identifier: GPL-3.0-or-later
// The editor session without a window: event sequences over a real vault (real files, real
// age and OpenPGP providers, the real loader) against what the window would show. The
// driver plays the editor only as far as the text goes (what it shows, what the user types).
#include <set>

#include "EditorLoad.h"
#include "EditorSession.h"
#include "FileActions.h"
#include "ShellTestSupport.h"
#include "lib/FileOps.h"
#include "lib/Migration.h"

using namespace keyfern::test;
using keyfern::app::Content;
using keyfern::app::EditorLoad;
using keyfern::app::EditorSession;
using keyfern::app::LoadKind;
using keyfern::app::LoadRequest;
using keyfern::ProviderPtr;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct SessionWorld : ::testing::Test {
  TempDir dir;
  fs::path vault = dir / "vault";
  fs::path mail = vault / "notes" / "mail.pq";
  fs::path legacy = vault / "legacy.gpg";
  fs::path github = vault / "github";  // an age file without its ending
  fs::path foreign = vault / "foreign.pq";
  const std::string ageText = "mail-password";
  const std::string gpgText = "legacy-password";
  std::string me, bob;
  ProviderPtr ap, gp;
  bool ageUnlocked = true;

  EditorSession s;
  std::string text, savedText;
  bool userEdited = false;

  void SetUp() override {
    fs::create_directories(vault / "recipients");
    fs::create_directories(vault / "notes");
    const fs::path plain = dir / "plain.txt", prot = dir / "protected.age";
    me = MakePlainIdentity(plain);
    ProtectIdentity(plain, prot, kAgePass);
    bob = NewContactRecipient();
    WriteFile(vault / "recipients" / "bob.txt", bob + "\n");
    auto a = keyfern::NewAgeProvider(prot.string(), kAgePass);
    ASSERT_TRUE(a.ok()) << a.err.Message();
    a.value->SetVaultRoot(vault.string());
    ap = a.value;
    const fs::path rings = CopyKeyrings(dir, "plain");
    auto g = keyfern::NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
    ASSERT_TRUE(g.ok()) << g.err.Message();
    gp = g.value;
    ASSERT_FALSE(ap->WriteEncryptedTextToFilePath(mail.string(), ageText, {}));
    ASSERT_FALSE(ap->WriteEncryptedTextToFilePath(github.string(), ageText, {}));
    ASSERT_FALSE(ap->WriteEncryptedTextToFilePath(foreign.string(), "x", {bob}));
    ASSERT_FALSE(gp->WriteEncryptedTextToFilePath(legacy.string(), gpgText, {}));
  }

  // Runs a load the session asked for with the providers of the moment, and applies it.
  void run(const std::optional<LoadRequest>& r) {
    if (!r) return;
    EditorLoad l;
    l.request = *r;
    if (r->isNew && r->mode.empty()) l.request.mode = "age";
    l.vaultRoot = vault.string();
    l.pqPwd = ageUnlocked ? kAgePass : "";
    l.ap = ageUnlocked ? ap : nullptr;
    l.gp = gp;
    keyfern::app::Evaluate(l);
    if (!s.Apply(l.request, l.result)) return;
    if (r->kind == LoadKind::Full) {
      text = savedText = std::string(l.decryptedData.begin(), l.decryptedData.end());
      userEdited = false;
    }
    if (s.TakeContentDropped()) text = savedText = std::string();  // as the shell clears the editor
    checkRules("after a load of " + r->path);
  }
  void rebuild() { run(s.Rebuilt()); }

  // What the recipient list shows ticked, by name: me, bob, gpg (the keyring's own keys).
  std::string ticks() {
    std::set<std::string> offered, names;
    for (const auto& r : s.Offered()) offered.insert(lower(r.Fingerprint));
    for (const std::string& t : s.TickedRecipients()) {
      if (!offered.count(t)) continue;
      names.insert(t == lower(me) ? "me" : t == lower(bob) ? "bob" : "gpg");
    }
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
  }
  std::vector<std::string> shownTicks() {
    std::set<std::string> offered;
    for (const auto& r : s.Offered()) offered.insert(lower(r.Fingerprint));
    std::vector<std::string> out;
    for (const std::string& t : s.TickedRecipients())
      if (offered.count(t)) out.push_back(t);
    return out;
  }

  // ---- what the user does ----
  void type(const std::string& more) {
    ASSERT_TRUE(s.Editable()) << "typed into a text that cannot be edited";
    text += more;
    userEdited = true;
    s.TextEdited(text != savedText);
  }
  void tick(const std::string& fingerprint) {
    std::vector<std::string> now = shownTicks();
    auto at = std::find(now.begin(), now.end(), lower(fingerprint));
    if (at == now.end()) now.push_back(lower(fingerprint));
    else now.erase(at);
    userEdited = true;
    s.Ticked(now);
  }
  void save(const std::string& name = "") {
    ASSERT_TRUE(s.SaveEnabled());
    const std::string from = s.Path();
    const bool age = s.Provider() == ap;
    const std::string target = s.IsNew() ? from + "/" + name : from;
    const std::string finalPath = keyfern::app::FileActions::withEnding(target, age ? ".pq" : ".gpg");
    const std::vector<std::string> recipients = shownTicks();
    ASSERT_FALSE(s.Provider()->WriteEncryptedTextToFilePath(finalPath, text, recipients));
    savedText = text;
    userEdited = false;
    run(s.Saved(from, finalPath, recipients));
  }
  void upgrade() {
    auto r = keyfern::MigrateFile(s.Path(), gp, ap, "");
    ASSERT_TRUE(r.ok()) << r.err.Message();
    run(s.Upgraded(s.Path(), r.value));
    rebuild();
  }
  void upgradeVault() {
    ASSERT_FALSE(keyfern::MigrateVault(vault.string(), gp, ap, ""));
    run(s.VaultUpgraded(keyfern::app::EntryExists));
    rebuild();
  }
  void rename(const fs::path& from, const fs::path& to) {
    fs::rename(from, to);
    run(s.PathChanged(from.string(), to.string()));
  }
  fs::path trash(const fs::path& p) {
    EXPECT_FALSE(keyfern::MoveToTrash(vault.string(), p.string()));
    run(s.PathChanged(p.string(), ""));
    if (s.Path().empty()) text = savedText = "";  // the editor is cleared
    for (const auto& e : fs::directory_iterator(vault / ".trash"))
      if (e.path().extension() != ".json") return e.path();
    return {};
  }
  void restore(const fs::path& item, const fs::path& original) {
    ASSERT_FALSE(keyfern::RestoreFromTrash(vault.string(), item.string()));
    run(s.PathChanged(item.string(), original.string()));
  }

  // The two rules every step keeps.
  void checkRules(const std::string& where) {
    SCOPED_TRACE(where);
    // The tree is locked only by an edit the user made and has not saved.
    if (!userEdited) {
      EXPECT_TRUE(s.TreeEnabled());
    }
    // A file is never shown as readable without its content or its error, and a text
    // that is not the file's content is never offered for saving.
    const bool existing = !s.Path().empty() && !s.IsNew();
    if (existing && s.Provider() && !s.Locked() && !s.Status().empty()) {
      EXPECT_TRUE(s.ContentState() == Content::Read || !s.ErrorText().empty()) << s.Status();
    }
    if (existing && s.Editable()) {
      EXPECT_EQ(s.ContentState(), Content::Read);
    }
  }
};

// One sequence's world, set up afresh for every row of the table.
struct World : SessionWorld {
  void TestBody() override {}
};

struct Expect {
  std::string path;  // relative to the vault; "" = nothing open
  std::string text;
  bool dirty;
  std::string ticks;
  std::string status;
  bool saveEnabled;
};

struct Case {
  const char* name;
  std::function<void(SessionWorld&)> steps;
  Expect expect;
};

const char* const kPQ = "Post-Quantum Hybrid (ML-KEM)";
const char* const kPQLocked = "PQ File (Locked - Check PQ Pwd)";
const char* const kNewPQ = "Encrypting with Post-Quantum (.pq)";

TEST(EditorSessionTable, EventSequencesLeaveTheWindowUsableAndHonest) {
  auto logout = [](SessionWorld& w) {
    w.ageUnlocked = false;
    w.rebuild();
  };
  auto login = [](SessionWorld& w) {
    w.ageUnlocked = true;
    w.rebuild();
  };
  const Case cases[] = {
      {"open an age file", [](SessionWorld& w) { w.run(w.s.Open(w.mail)); },
       {"notes/mail.pq", "mail-password", false, "me", kPQ, true}},
      {"upgrade the open legacy file",
       [](SessionWorld& w) {
         w.run(w.s.Open(w.legacy));
         w.upgrade();
       },
       {"legacy.pq", "legacy-password", false, "me", kPQ, true}},
      {"upgrade with an unsaved edit keeps the edit",
       [](SessionWorld& w) {
         w.run(w.s.Open(w.legacy));
         w.type("!");
         w.upgrade();
       },
       {"legacy.pq", "legacy-password!", true, "me", kPQ, true}},
      {"vault upgrade with the legacy file open follows it",
       [](SessionWorld& w) {
         w.run(w.s.Open(w.legacy));
         w.upgradeVault();
       },
       {"legacy.pq", "legacy-password", false, "me", kPQ, true}},
      {"vault upgrade with an age file open leaves it",
       [](SessionWorld& w) {
         w.run(w.s.Open(w.mail));
         w.upgradeVault();
       },
       {"notes/mail.pq", "mail-password", false, "me", kPQ, true}},
      {"logout and login bring the ticks back",
       [&](SessionWorld& w) {
         w.run(w.s.Open(w.mail));
         logout(w);
         login(w);
       },
       {"notes/mail.pq", "mail-password", false, "me", kPQ, true}},
      {"logout drops the text it locked, the tree usable",
       [&](SessionWorld& w) {
         w.run(w.s.Open(w.mail));
         logout(w);
       },
       {"notes/mail.pq", "", false, "", kPQLocked, false}},
      {"a locked file cannot be edited",
       [&](SessionWorld& w) {
         logout(w);
         w.run(w.s.Open(w.mail));
       },
       {"notes/mail.pq", "", false, "", kPQLocked, false}},
      {"unlocking reads the selected locked file",
       [&](SessionWorld& w) {
         logout(w);
         w.run(w.s.Open(w.mail));
         login(w);
       },
       {"notes/mail.pq", "mail-password", false, "me", kPQ, true}},
      {"unlocking while the locked file still loads",
       [&](SessionWorld& w) {
         w.ageUnlocked = false;
         const LoadRequest first = w.s.Open(w.mail);
         login(w);
         w.run(first);  // overtaken: dropped
       },
       {"notes/mail.pq", "mail-password", false, "me", kPQ, true}},
      {"a file for somebody else shows its error and cannot be saved over",
       [](SessionWorld& w) { w.run(w.s.Open(w.foreign)); },
       {"foreign.pq", "", false, "bob", kPQ, false}},
      {"a file without its ending is followed to its new name",
       [](SessionWorld& w) {
         w.run(w.s.Open(w.github));
         w.type("x");
         w.save();
       },
       {"github.pq", "mail-passwordx", false, "me", kPQ, true}},
      {"after Create the same folder gives a new secret again",
       [](SessionWorld& w) {
         w.run(w.s.New((w.vault / "notes").string()));
         w.type("s");
         w.save("list.txt");
         w.run(w.s.New((w.vault / "notes").string()));
       },
       {"notes", "", false, "me", kNewPQ, true}},
      {"a created secret becomes the open file",
       [](SessionWorld& w) {
         w.run(w.s.New((w.vault / "notes").string()));
         w.type("s");
         w.save("list.txt");
       },
       {"notes/list.pq", "s", false, "me", kPQ, true}},
      {"a new secret switched to OpenPGP ticks the keyring's own keys",
       [](SessionWorld& w) {
         w.run(w.s.New((w.vault / "notes").string()));
         w.run(w.s.SwitchProvider("gpg"));
       },
       {"notes", "", false, "gpg", "Encrypting with Legacy PGP (.gpg)", true}},
      {"renaming the open file follows it",
       [](SessionWorld& w) {
         w.run(w.s.Open(w.mail));
         w.rename(w.mail, w.vault / "notes" / "mail2.pq");
       },
       {"notes/mail2.pq", "mail-password", false, "me", kPQ, true}},
      {"renaming the open file's folder follows it",
       [](SessionWorld& w) {
         w.run(w.s.Open(w.mail));
         w.rename(w.vault / "notes", w.vault / "notes2");
       },
       {"notes2/mail.pq", "mail-password", false, "me", kPQ, true}},
      {"renaming a new secret's folder keeps it a new secret there",
       [](SessionWorld& w) {
         w.run(w.s.New((w.vault / "notes").string()));
         w.rename(w.vault / "notes", w.vault / "n2");
       },
       {"n2", "", false, "me", kNewPQ, true}},
      {"trashing the open file closes it",
       [](SessionWorld& w) {
         w.run(w.s.Open(w.mail));
         w.trash(w.mail);
       },
       {"", "", false, "", "", false}},
      {"restoring the open trash item follows it home",
       [](SessionWorld& w) {
         const fs::path item = w.trash(w.mail);
         w.run(w.s.Open(item));
         w.restore(item, w.mail);
       },
       {"notes/mail.pq", "mail-password", false, "me", kPQ, true}},
      {"ticking a contact and unticking it again",
       [](SessionWorld& w) {
         w.run(w.s.Open(w.mail));
         w.tick(w.bob);
         EXPECT_TRUE(w.s.Dirty());
         w.tick(w.bob);
       },
       {"notes/mail.pq", "mail-password", false, "me", kPQ, true}},
      {"a tick survives logout and login",
       [&](SessionWorld& w) {
         w.run(w.s.Open(w.mail));
         w.tick(w.bob);
         logout(w);
         login(w);
       },
       {"notes/mail.pq", "mail-password", true, "bob,me", kPQ, true}},
      {"a rebuild keeps an unsaved edit",
       [](SessionWorld& w) {
         w.run(w.s.Open(w.mail));
         w.type("!");
         w.rebuild();
       },
       {"notes/mail.pq", "mail-password!", true, "me", kPQ, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.SetUp();
    c.steps(w);
    w.checkRules(c.name);
    const std::string want = c.expect.path.empty() ? "" : (w.vault / c.expect.path).string();
    EXPECT_EQ(w.s.Path(), want);
    EXPECT_EQ(w.text, c.expect.text);
    EXPECT_EQ(w.s.Dirty(), c.expect.dirty);
    EXPECT_EQ(w.s.TreeEnabled(), !c.expect.dirty);
    EXPECT_EQ(w.ticks(), c.expect.ticks);
    EXPECT_EQ(w.s.Status(), c.expect.status);
    EXPECT_EQ(w.s.SaveEnabled(), c.expect.saveEnabled);
    if (std::string(c.name).find("somebody else") != std::string::npos) {
      EXPECT_NE(w.s.ErrorText(), "");
    }
  }
}

TEST(EditorSessionLoads, OnlyTheNewestLoadIsApplied) {
  EditorSession s;
  const LoadRequest a = s.Open("/v/a.pq");
  const LoadRequest b = s.Open("/v/b.pq");
  keyfern::app::Evaluation found;
  found.status = "Unknown Format";
  EXPECT_FALSE(s.Apply(a, found));
  EXPECT_TRUE(s.Loading());
  EXPECT_TRUE(s.Apply(b, found));
  EXPECT_EQ(s.Path(), "/v/b.pq");
  EXPECT_FALSE(s.Loading());
  // A rebuild while a load is in flight starts that load again instead of refreshing.
  const LoadRequest c = s.Open("/v/c.pq");
  const auto again = s.Rebuilt();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, "/v/c.pq");
  EXPECT_EQ(again->kind, LoadKind::Full);
  EXPECT_FALSE(s.Apply(c, found));
}

TEST(EditorSessionLoads, RecipientsCompareAsSetsIgnoringCase) {
  using keyfern::app::SameRecipients;
  EXPECT_TRUE(SameRecipients({"age1A", "age1b"}, {"AGE1B", "age1a"}));
  EXPECT_FALSE(SameRecipients({"age1a"}, {"age1a", "age1b"}));
  EXPECT_FALSE(SameRecipients({"age1a"}, {"age1b"}));
  EXPECT_TRUE(SameRecipients({}, {}));
}

}  // namespace
