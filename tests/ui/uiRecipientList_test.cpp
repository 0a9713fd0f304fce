// SPDX-License-Identifier: GPL-3.0-or-later
// The recipient picker driven as a user would: ticking boxes, typing in the filter,
// pressing the copy buttons, and the shell's calls in between.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>

#include "Theme.h"
#include "uiRecipientList.h"

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace keyfern;
using namespace keyfern::ui;

namespace {

// Serves fixed recipients; the list asks nothing else of it.
class FakeProvider : public Provider {
 public:
  Error AddRecipient(const std::string&, const std::string&) override { return {}; }
  Result<Bytes> Decrypt(const std::string&, const Bytes&) override { return Error::New("not here"); }
  Error DeletePublicKey(const std::string&) override { return {}; }
  Result<Bytes> EncryptFor(const Bytes&, const std::vector<std::string>&) override { return Error::New("not here"); }
  std::vector<RecipientInfo> GetAvailableRecipients() override { return {}; }
  Result<EncryptionReport> GetEncryptionInfo() override { return EncryptionReport{}; }
  Result<FileMetadata> GetFileMetadata(const std::string&) override { return FileMetadata{}; }
  std::vector<std::string> GetRecipients() override { return {}; }
  bool Identify(const Bytes&) override { return false; }
  Error RemoveRecipient(const std::string&) override { return {}; }
  bool TestPassword(const std::string&) override { return true; }
  void Wipe() override {}
};

const std::string kOwnPQ = "age1pqOWNKEYaaaa";
const std::string kOwnX = "age1ownclassical";
const std::string kBobPQ = "AGE1PQBOBKEY";
const std::string kCarolX = "age1carol";
const std::string kGpgFpr = "0123456789ABCDEF0123456789ABCDEF01234567";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

RecipientInfo R(std::string name, std::string fpr, bool own) {
  RecipientInfo r;
  r.Name = std::move(name);
  r.Fingerprint = std::move(fpr);
  r.HasPrivateKey = own;
  return r;
}

std::vector<RecipientInfo> Standard() {
  return {R("PQ Hybrid Key", kOwnPQ, true), R("Personal Age Key", kOwnX, true), R("Bob", kBobPQ, false),
          R("Carol", kCarolX, false)};
}

class RecipientListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list = NewRecipientList(&window);
    list->OnChanged = [this] { ++changes; };
    list->SetProvider(std::make_shared<FakeProvider>());
  }
  void TearDown() override { QGuiApplication::clipboard()->clear(); }

  QCheckBox* check(const std::string& fpr) { return list->rows.at(fpr).check; }
  QString status() const { return list->statusLabel->text(); }
  Importance statusImportance() const { return GetImportance(list->statusLabel); }
  void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
  // Widgets of a type currently laid out in the list, in display order.
  template <typename W>
  std::vector<W*> inList() {
    flushDeletes();
    const auto found = list->list->parentWidget()->findChildren<W*>();
    return std::vector<W*>(found.begin(), found.end());
  }
  void click(QCheckBox* c) { QTest::mouseClick(c, Qt::LeftButton, {}, QPoint(5, c->height() / 2)); }

  QWidget window;
  std::unique_ptr<uiRecipientList> list;
  int changes = 0;
};

}  // namespace

TEST_F(RecipientListTest, StartsEmptyWithTitleAndFilter) {
  auto fresh = NewRecipientList(&window);
  EXPECT_TRUE(fresh->rows.empty());
  EXPECT_FALSE(fresh->provider);
  EXPECT_FALSE(fresh->OnChanged);
  EXPECT_TRUE(fresh->statusLabel->text().isEmpty());
  EXPECT_EQ(fresh->searchEntry->placeholderText(), "Filter contacts...");
  bool hasTitle = false;
  for (auto* l : fresh->UIObject->findChildren<QLabel*>()) hasTitle |= l->text() == "File Access Control";
  EXPECT_TRUE(hasTitle);
}

TEST_F(RecipientListTest, RowsShowOwnerMarkAlgorithmAndImportance) {
  list->SetAvailableRecipients(Standard());
  ASSERT_EQ(list->rows.size(), 4u);
  EXPECT_EQ(check(lower(kOwnPQ))->text(), "PQ Hybrid Key (Owner)");
  EXPECT_EQ(check("age1pqbobkey")->text(), "Bob [EXTERNAL]");
  EXPECT_EQ(list->rows.at("age1carol").name, "Carol age1carol");

  std::vector<QString> details;
  for (auto* l : inList<QLabel>()) details.push_back(l->text());
  const std::vector<QString> expected = {"   Algorithm: Post-Quantum (ML-KEM)", "   Algorithm: Classical (X25519)",
                                         "   Algorithm: Post-Quantum (ML-KEM)", "   Algorithm: Classical (X25519)"};
  EXPECT_EQ(details, expected);
  auto labels = inList<QLabel>();
  EXPECT_EQ(GetImportance(labels[0]), Importance::Success);
  EXPECT_EQ(GetImportance(labels[2]), Importance::Warning);
  EXPECT_EQ(list->ownedFingerprints.size(), 2u);
  // Rebuilding validated once with nothing ticked.
  EXPECT_EQ(status(), "Select at least one recipient");
  EXPECT_EQ(changes, 1);
}

// The five judgements, first matching rule wins.
TEST_F(RecipientListTest, StatusLineJudgesTheSelection) {
  list->SetAvailableRecipients(Standard());
  struct Case {
    std::vector<std::string> ticked;
    QString text;
    Importance importance;
  } cases[] = {
      {{}, "Select at least one recipient", Importance::Medium},
      {{kBobPQ}, QString::fromUtf8("\u26A0\uFE0F CRITICAL: YOU WILL BE LOCKED OUT"), Importance::Danger},
      // Lock-out is judged before mixing.
      {{kBobPQ, kCarolX}, QString::fromUtf8("\u26A0\uFE0F CRITICAL: YOU WILL BE LOCKED OUT"), Importance::Danger},
      {{kOwnPQ, kCarolX}, QString::fromUtf8("\u274C ERROR: CANNOT MIX PQ AND CLASSICAL"), Importance::Danger},
      {{kOwnX, kCarolX}, QString::fromUtf8("\u26A0\uFE0F Using Legacy Classical Crypto"), Importance::Warning},
      {{kOwnPQ, kBobPQ}, QString::fromUtf8("\u2705 Secure Selection"), Importance::Success},
  };
  for (const auto& c : cases) {
    list->SetSelected(c.ticked);
    EXPECT_EQ(status(), c.text) << c.ticked.size();
    EXPECT_EQ(statusImportance(), c.importance) << c.text.toStdString();
  }
}

TEST_F(RecipientListTest, UserTicksValidateAndReportEachChange) {
  list->SetAvailableRecipients(Standard());
  changes = 0;
  window.show();
  click(check("age1pqbobkey"));
  EXPECT_TRUE(check("age1pqbobkey")->isChecked());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(status(), QString::fromUtf8("\u26A0\uFE0F CRITICAL: YOU WILL BE LOCKED OUT"));
  EXPECT_FALSE(list->HasOwnSelected());
  click(check(lower(kOwnPQ)));
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(list->HasOwnSelected());
  EXPECT_EQ(status(), QString::fromUtf8("\u2705 Secure Selection"));
  auto sel = list->GetSelected();
  std::sort(sel.begin(), sel.end());
  EXPECT_EQ(sel, (std::vector<std::string>{"age1pqbobkey", "age1pqownkeyaaaa"}));
}

TEST_F(RecipientListTest, SetSelectedIsCaseInsensitiveReplacesTicksAndValidatesOnce) {
  list->SetAvailableRecipients(Standard());
  list->SetSelected({"AGE1CAROL", "age1pqbobkey", "age1unknown"});
  changes = 0;
  list->SetSelected({"Age1PqOwnKeyAAAA"});
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(list->GetSelected(), std::vector<std::string>{"age1pqownkeyaaaa"});
  EXPECT_FALSE(check("age1carol")->isChecked());
  list->SetSelected({});
  EXPECT_TRUE(list->GetSelected().empty());
  EXPECT_EQ(status(), "Select at least one recipient");
}

TEST_F(RecipientListTest, RebuildDropsTicksAndIgnoresTheFilterText) {
  list->SetAvailableRecipients(Standard());
  list->SetSelected({kOwnPQ});
  list->searchEntry->setText("bob");
  EXPECT_FALSE(list->rows.at("age1carol").container->isVisibleTo(list->UIObject));
  list->SetAvailableRecipients(Standard());
  EXPECT_TRUE(list->GetSelected().empty());
  for (auto& [k, row] : list->rows) EXPECT_TRUE(row.container->isVisibleTo(list->UIObject)) << k;
}

TEST_F(RecipientListTest, WithoutProviderShowsOnlyTheNoticeAndStaysQuiet) {
  list->SetAvailableRecipients(Standard());
  list->SetSelected({kOwnPQ});
  changes = 0;
  list->SetProvider(nullptr);
  list->SetAvailableRecipients(Standard());
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(status().isEmpty());
  EXPECT_TRUE(list->GetSelected().empty());
  EXPECT_FALSE(list->HasOwnSelected());
  auto labels = inList<QLabel>();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0]->text(), "No provider active");
  EXPECT_TRUE(inList<QCheckBox>().empty());
}

TEST_F(RecipientListTest, EmptyRecipientListSaysSoAndAsksForASelection) {
  list->SetAvailableRecipients({});
  auto labels = inList<QLabel>();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0]->text(), "No recipients found");
  EXPECT_EQ(status(), "Select at least one recipient");
  EXPECT_EQ(changes, 1);
}

TEST_F(RecipientListTest, FilterMatchesNameOrKeyButNotTheMarks) {
  auto recipients = Standard();
  recipients.push_back(R("Owner of the shop", "age1shop", false));
  list->SetAvailableRecipients(recipients);
  auto visible = [&] {
    std::vector<std::string> v;
    for (auto& [k, row] : list->rows)
      if (row.container->isVisibleTo(list->UIObject)) v.push_back(k);
    return v;
  };
  QTest::keyClicks(list->searchEntry, "bob");
  EXPECT_EQ(visible(), std::vector<std::string>{"age1pqbobkey"});
  list->searchEntry->clear();
  QTest::keyClicks(list->searchEntry, "AGE1");
  EXPECT_EQ(visible().size(), 5u);
  list->searchEntry->setText("owner");
  EXPECT_EQ(visible(), std::vector<std::string>{"age1shop"});
  list->searchEntry->setText("external");
  EXPECT_TRUE(visible().empty());
  list->searchEntry->clear();
  EXPECT_EQ(visible().size(), 5u);
}

TEST_F(RecipientListTest, CopyButtonCopiesTheKeyAsGiven) {
  list->SetAvailableRecipients(Standard());
  auto buttons = inList<QPushButton>();
  ASSERT_EQ(buttons.size(), 4u);
  EXPECT_EQ(buttons[2]->toolTip(), "Copy key");
  EXPECT_EQ(buttons[2]->accessibleName(), "Copy key");
  EXPECT_FALSE(buttons[2]->icon().isNull());
  EXPECT_EQ(GetImportance(buttons[2]), Importance::Low);
  QTest::mouseClick(buttons[2], Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), kBobPQ);
}

TEST_F(RecipientListTest, DisabledListRebuildsDisabledButKeepsCopying) {
  list->SetAvailableRecipients(Standard());
  list->SetEnabled(false);
  EXPECT_TRUE(list->disabled);
  EXPECT_FALSE(list->searchEntry->isEnabled());
  for (auto& [k, row] : list->rows) EXPECT_FALSE(row.check->isEnabled());
  list->SetAvailableRecipients(Standard());
  for (auto* c : inList<QCheckBox>()) EXPECT_FALSE(c->isEnabled());
  auto buttons = inList<QPushButton>();
  EXPECT_TRUE(buttons[0]->isEnabled());
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), kOwnPQ);
  list->SetEnabled(true);
  EXPECT_TRUE(list->searchEntry->isEnabled());
  for (auto* c : inList<QCheckBox>()) EXPECT_TRUE(c->isEnabled());
}

TEST_F(RecipientListTest, DuplicateKeysShowTwoRowsButOnlyTheLaterCounts) {
  list->SetAvailableRecipients({R("Own", kOwnPQ, true), R("Bob old", "age1pqdup", false), R("Bob new", "AGE1PQDUP", false)});
  auto checks = inList<QCheckBox>();
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(list->rows.size(), 2u);
  EXPECT_EQ(list->rows.at("age1pqdup").check, checks[2]);
  window.show();
  changes = 0;
  click(checks[1]);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(list->GetSelected().empty());
  EXPECT_EQ(status(), "Select at least one recipient");
}

TEST_F(RecipientListTest, OpenPGPFingerprintsCountAsClassical) {
  list->SetAvailableRecipients({R("Me", kGpgFpr, true)});
  list->SetSelected({kGpgFpr});
  EXPECT_EQ(list->GetSelected(), std::vector<std::string>{lower(kGpgFpr)});
  EXPECT_EQ(status(), QString::fromUtf8("\u26A0\uFE0F Using Legacy Classical Crypto"));
}
