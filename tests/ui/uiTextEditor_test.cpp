// SPDX-License-Identifier: GPL-3.0-or-later
// The secret editor on its own: its three states, unsaved-change tracking, the breadcrumb,
// free file names and the save sequence, driven through its widgets and its callbacks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <random>
#include <thread>

#include "FilledRect.h"
#include "Preferences.h"
#include "TestSupport.h"
#include "Theme.h"
#include "secureEntry.h"
#include "uiTextEditor.h"

// Readable failure messages for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace keyfern;
using namespace keyfern::ui;
using keyfern::test::TempDir;
using keyfern::test::WriteFile;

namespace {

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A save function that records its call and leaves the completion to the test.
struct RecordingSaver {
  int calls = 0;
  std::string target;
  std::string content;
  const Bytes* contentBuffer = nullptr;
  uiTextEditor::SaveCompletion done;
  uiTextEditor::SaveFunc fn() {
    return [this](const std::string& t, const Bytes& plain, uiTextEditor::SaveCompletion d) {
      ++calls;
      target = t;
      content.assign(plain.begin(), plain.end());
      contentBuffer = &plain;
      done = std::move(d);
    };
  }
};

class TextEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Preferences::Shared().Remove("EncryptionMode");
    editor = NewTextEditor(&window);
    editor->OnDirtyChanged = [this](bool d) { dirtyReports.push_back(d); };
    editor->OnProviderModeChanged = [this](const std::string& m) { modes.push_back(m); };
    editor->SaveFileFunc = saver.fn();
    editor->SetVaultRoot(vault.str());
  }
  void TearDown() override { closeDialogs(); }

  // The shell's way of showing an existing file.
  void open(const std::string& file, const std::string& text, std::vector<std::string> recipients = {}) {
    editor->SetLoading(true);
    editor->ResetBaselines();
    editor->SetOriginalRecipients(recipients);
    editor->EditExistingFile(file, B(text));
    editor->SetLoading(false);
  }
  void openNew(const std::string& folder, std::vector<std::string> recipients = {}) {
    editor->SetLoading(true);
    editor->ResetBaselines();
    editor->SetOriginalRecipients(recipients);
    editor->NewFileInFolder(folder);
    editor->SetLoading(false);
  }
  void type(const QString& s) {
    editor->uiText->setFocus();
    editor->uiText->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor->uiText, s);
  }
  QString text() const { return editor->uiText->toPlainText(); }
  bool shown(QWidget* w) const { return w->isVisibleTo(editor->UIObject); }
  QString breadcrumb() const { return editor->uiLabel->text(); }
  QString error() const { return shown(editor->uiErrorStatus) ? editor->uiErrorStatus->text() : QString(); }
  void flush() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  QMessageBox* successBox() {
    for (auto* box : window.findChildren<QMessageBox*>())
      if (box->isVisible()) return box;
    return nullptr;
  }
  void closeDialogs() {
    for (auto* box : window.findChildren<QMessageBox*>()) box->close();
    flush();
  }

  TempDir vault;
  QWidget window;
  RecordingSaver saver;
  std::unique_ptr<uiTextEditor> editor;
  std::vector<bool> dirtyReports;
  std::vector<std::string> modes;
};

const QString kSep = "  >  ";

}  // namespace

TEST_F(TextEditorTest, StartsEmptyWithTheLayoutInPlace) {
  EXPECT_EQ(breadcrumb(), "Select a file to begin");
  EXPECT_TRUE(editor->uiEncryptionStatus->text().isEmpty());
  EXPECT_TRUE(editor->uiEncryptionStatus->font().italic());
  EXPECT_TRUE(editor->uiLabel->font().bold());
  EXPECT_FALSE(editor->uiText->isEnabled());
  EXPECT_FALSE(shown(editor->uiTextFileName));
  EXPECT_EQ(editor->uiTextFileName->placeholderText(), "filename");
  EXPECT_FALSE(shown(editor->uiProviderSelect));
  ASSERT_EQ(editor->uiProviderSelect->count(), 2);
  EXPECT_EQ(editor->uiProviderSelect->itemText(0), "Post-Quantum (Age)");
  EXPECT_EQ(editor->uiProviderSelect->itemText(1), "Legacy (GnuPG)");
  EXPECT_EQ(editor->uiProviderSelect->placeholderText(), "(Select one)");
  EXPECT_EQ(editor->uiProviderSelect->currentIndex(), -1);
  EXPECT_EQ(editor->GetSelectedProviderMode(), "age");

  struct Btn {
    QPushButton* b;
    const char* caption;
    const char* role;
  } buttons[] = {{editor->uiSaveButton, "Save", "documentSave"},
                 {editor->uiGenerateButton, "Generate", "contentAdd"},
                 {editor->uiCopyButton, "Copy", "contentCopy"},
                 {editor->uiUpgradeButton, "Upgrade", "confirm"}};
  for (const auto& b : buttons) {
    EXPECT_EQ(b.b->text(), b.caption);
    EXPECT_EQ(b.b->property("iconRole").toString(), b.role);
    EXPECT_FALSE(b.b->icon().isNull()) << b.caption;
    EXPECT_EQ(b.b->parentWidget(), editor->uiActionBox);
  }
  EXPECT_FALSE(editor->uiSaveButton->isEnabled());
  EXPECT_FALSE(editor->uiGenerateButton->isEnabled());
  EXPECT_FALSE(editor->uiCopyButton->isEnabled());
  EXPECT_FALSE(shown(editor->uiUpgradeButton));
  EXPECT_EQ(GetImportance(editor->uiUpgradeButton), Importance::High);
  EXPECT_FALSE(shown(editor->uiSaveOverlay));
  EXPECT_FALSE(shown(editor->uiErrorStatus));
  EXPECT_EQ(GetImportance(editor->uiErrorStatus), Importance::Danger);
  EXPECT_EQ(editor->uiTextBg->CornerRadius(), 10);
  EXPECT_EQ(editor->uiTextBg->FillColor(), ThemeColor("disabledButton"));
  auto* overlay = qobject_cast<FilledRect*>(editor->uiSaveOverlay);
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->FillColor(), QColor(0, 0, 0, 120));
  bool hasSavingLabel = false;
  for (auto* l : overlay->findChildren<QLabel*>()) hasSavingLabel |= l->text() == "Encrypting & Saving...";
  EXPECT_TRUE(hasSavingLabel);
  EXPECT_FALSE(editor->IsDirty());
  EXPECT_FALSE(editor->IsNewFile());
  EXPECT_EQ(editor->GetCurrentPath(), "");
}

TEST_F(TextEditorTest, ExistingFileFillsTheEntryAndSealsACopy) {
  const std::string file = (vault / "bank" / "visa.pq").string();
  open(file, "hunter2\nnotes");
  EXPECT_EQ(text(), "hunter2\nnotes");
  EXPECT_EQ(editor->GetCurrentPath(), file);
  EXPECT_FALSE(editor->IsNewFile());
  EXPECT_FALSE(editor->IsDirty());
  EXPECT_TRUE(dirtyReports.empty());
  EXPECT_TRUE(editor->uiText->isEnabled());
  EXPECT_EQ(editor->uiSaveButton->text(), "Save");
  for (auto* b : {editor->uiSaveButton, editor->uiGenerateButton, editor->uiCopyButton, editor->uiUpgradeButton})
    EXPECT_TRUE(b->isEnabled());
  EXPECT_FALSE(shown(editor->uiUpgradeButton));
  EXPECT_FALSE(shown(editor->uiTextFileName));
  EXPECT_FALSE(shown(editor->uiProviderSelect));
  EXPECT_EQ(editor->uiTextBg->FillColor(), ThemeColor("inputBackground"));
  ASSERT_TRUE(editor->obfuscatedContent.has_value());
  EXPECT_EQ(editor->obfuscatedContent->encryptedData.size(), std::string("hunter2\nnotes").size() + 16);
  EXPECT_EQ(editor->obfuscatedContent->nonce.size(), 12u);
  EXPECT_EQ(breadcrumb(), QString::fromStdString(vault.path().filename().string()) + kSep + "bank" + kSep + "visa.pq");
}

TEST_F(TextEditorTest, TypingMarksDirtyAndUndoingTheEditCleansAgain) {
  open((vault / "a.pq").string(), "abc");
  type("x");
  EXPECT_TRUE(editor->IsDirty());
  EXPECT_EQ(dirtyReports, std::vector<bool>{true});
  EXPECT_EQ(GetImportance(editor->uiSaveButton), Importance::Danger);
  EXPECT_EQ(editor->uiText->ValidationError(), "Unsaved changes");
  EXPECT_EQ(editor->uiText->toolTip(), "Unsaved changes");
  type("y");
  EXPECT_EQ(dirtyReports.size(), 1u) << "only changes of the flag are reported";
  QTest::keyClick(editor->uiText, Qt::Key_Backspace);
  QTest::keyClick(editor->uiText, Qt::Key_Backspace);
  EXPECT_EQ(text(), "abc");
  EXPECT_FALSE(editor->IsDirty());
  EXPECT_EQ(dirtyReports, (std::vector<bool>{true, false}));
  EXPECT_EQ(GetImportance(editor->uiSaveButton), Importance::Medium);
  EXPECT_TRUE(editor->uiText->ValidationError().isEmpty());
}

// Recipients are compared as a multiset, without regard to order or letter case.
TEST_F(TextEditorTest, RecipientChangesAreJudgedAsASet) {
  std::vector<std::string> current;
  editor->GetRecipients = [&] { return current; };
  open((vault / "a.pq").string(), "t", {"AGE1PQA", "age1pqb"});
  struct Case {
    std::vector<std::string> now;
    bool dirty;
  } cases[] = {
      {{"age1pqb", "age1pqa"}, false},
      {{"Age1PqB", "AGE1PQA"}, false},
      {{"age1pqa"}, true},
      {{"age1pqa", "age1pqb", "age1pqc"}, true},
      {{"age1pqa", "age1pqc"}, true},
      {{"age1pqa", "age1pqa"}, true},
  };
  for (const auto& c : cases) {
    current = c.now;
    editor->RefreshDirtyState();
    EXPECT_EQ(editor->IsDirty(), c.dirty) << c.now.size() << " " << c.now[0];
  }
}

TEST_F(TextEditorTest, WithoutRecipientCallbackOnlyTheTextCounts) {
  open((vault / "a.pq").string(), "t", {"age1pqa"});
  editor->RefreshDirtyState();
  EXPECT_FALSE(editor->IsDirty());
  type("!");
  EXPECT_TRUE(editor->IsDirty());
}

TEST_F(TextEditorTest, EditsWhileLoadingAreJudgedWhenLoadingEnds) {
  open((vault / "a.pq").string(), "abc");
  editor->SetLoading(true);
  type("zz");
  EXPECT_FALSE(editor->IsDirty());
  EXPECT_TRUE(dirtyReports.empty());
  editor->SetLoading(false);
  EXPECT_TRUE(editor->IsDirty());
}

TEST_F(TextEditorTest, NewSecretProposesAFreeNameAndPresetsTheProvider) {
  WriteFile(vault / "notes.txt", "x");
  openNew(vault.str());
  EXPECT_TRUE(editor->IsNewFile());
  EXPECT_EQ(editor->GetCurrentPath(), vault.str());
  EXPECT_EQ(editor->uiTextFileName->text(), "notes_1.txt");
  EXPECT_TRUE(shown(editor->uiTextFileName));
  EXPECT_TRUE(editor->uiTextFileName->isEnabled());
  EXPECT_TRUE(shown(editor->uiProviderSelect));
  EXPECT_EQ(editor->uiProviderSelect->currentText(), "Post-Quantum (Age)");
  EXPECT_EQ(modes, std::vector<std::string>{"age"});
  EXPECT_EQ(editor->uiSaveButton->text(), "Create");
  for (auto* b : {editor->uiSaveButton, editor->uiGenerateButton, editor->uiCopyButton}) EXPECT_TRUE(b->isEnabled());
  EXPECT_FALSE(editor->uiUpgradeButton->isEnabled());
  EXPECT_FALSE(shown(editor->uiUpgradeButton));
  EXPECT_TRUE(text().isEmpty());
  EXPECT_TRUE(editor->uiText->isEnabled());
  EXPECT_FALSE(editor->obfuscatedContent.has_value());
  EXPECT_EQ(breadcrumb(), QString::fromStdString(vault.path().filename().string()) + kSep + "[New Secret]");
}

TEST_F(TextEditorTest, ProviderChoiceFollowsPreferenceAndLegacySupport) {
  Preferences::Shared().SetString("EncryptionMode", "gpg");
  openNew(vault.str());
  EXPECT_EQ(editor->uiProviderSelect->currentText(), "Legacy (GnuPG)");
  EXPECT_EQ(editor->GetSelectedProviderMode(), "gpg");
  EXPECT_EQ(modes, std::vector<std::string>{"gpg"});

  // The user's choice is reported as well.
  editor->uiProviderSelect->setCurrentIndex(0);
  EXPECT_EQ(modes.back(), "age");

  modes.clear();
  editor->SetGPGEnabled(false);
  openNew(vault.str());
  EXPECT_FALSE(shown(editor->uiProviderSelect));
  EXPECT_EQ(editor->GetSelectedProviderMode(), "age");
  EXPECT_EQ(modes, std::vector<std::string>{"age"});
  Preferences::Shared().Remove("EncryptionMode");
}

// The shell ticks a new secret's default recipients and sets that baseline before
// NewFileInFolder; a fresh secret must not count as changed, or the tree would lock.
TEST_F(TextEditorTest, FreshNewSecretWithDefaultRecipientsIsClean) {
  std::vector<std::string> current = {"age1pqown"};
  editor->GetRecipients = [&] { return current; };
  openNew(vault.str(), {"age1pqown"});
  EXPECT_FALSE(editor->IsDirty());
  EXPECT_TRUE(dirtyReports.empty());
  type("pw");
  EXPECT_TRUE(editor->IsDirty());
}

TEST_F(TextEditorTest, BreadcrumbShowsWhereTheSecretLies) {
  const QString root = QString::fromStdString(vault.path().filename().string());
  struct Case {
    std::string vaultRoot;
    std::string path;
    bool isNew;
    QString expected;
  } cases[] = {
      {vault.str(), (vault / "bank" / "visa.pq").string(), false, root + kSep + "bank" + kSep + "visa.pq"},
      {vault.str(), vault.str(), true, root + kSep + "[New Secret]"},
      {vault.str(), (vault / "bank").string(), true, root + kSep + "bank" + kSep + "[New Secret]"},
      {vault.str() + "/", (vault / "bank/./x.pq").string(), false, root + kSep + "bank" + kSep + "x.pq"},
      {vault.str(), (vault.path().parent_path() / "tmp" / "x.pq").string(), false,
       root + kSep + ".." + kSep + "tmp" + kSep + "x.pq"},
      // A relative root cannot be related to an absolute path: only the file's name.
      {"relative/vault", (vault / "x.pq").string(), false, "x.pq"},
  };
  for (const auto& c : cases) {
    editor->SetVaultRoot(c.vaultRoot);
    if (c.isNew) openNew(c.path);
    else open(c.path, "t");
    EXPECT_EQ(breadcrumb(), c.expected) << c.path;
  }
  // Without a vault root the label is left as it was.
  editor->SetVaultRoot("");
  open((vault / "other.pq").string(), "t");
  EXPECT_EQ(breadcrumb(), cases[5].expected);
  editor->Clear();
  EXPECT_EQ(breadcrumb(), "Select a file to begin");
}

TEST_F(TextEditorTest, UniqueNamesCountUpAndGiveUpOnAnUnreadableFolder) {
  WriteFile(vault / "notes.txt", "");
  WriteFile(vault / "notes_1.txt", "");
  WriteFile(vault / "README", "");
  WriteFile(vault / ".env", "");
  std::filesystem::create_directory(vault / "notes_2.txt");
  EXPECT_EQ(uiTextEditor::getUniqueName(vault.str(), "notes.txt").value, "notes_3.txt");
  EXPECT_EQ(uiTextEditor::getUniqueName(vault.str(), "README").value, "README_1");
  EXPECT_EQ(uiTextEditor::getUniqueName(vault.str(), ".env").value, "_1.env");
  EXPECT_EQ(uiTextEditor::getUniqueName(vault.str(), "fresh.txt").value, "fresh.txt");

  // Every candidate fails for another reason than absence (the "folder" is a file).
  auto r = uiTextEditor::getUniqueName((vault / "README").string(), "notes.txt");
  EXPECT_EQ(r.err.Message(), "no free file name in this folder");
  openNew((vault / "README").string());
  EXPECT_EQ(error(), "Error: no free file name in this folder");
  EXPECT_TRUE(editor->uiTextFileName->text().isEmpty());
}

TEST_F(TextEditorTest, UpgradeButtonNeedsLegacySupportAndHidesForAgeFiles) {
  int upgrades = 0;
  bool gotCompletion = true;
  editor->OnUpgrade = [&](std::function<void(bool)> done) {
    ++upgrades;
    gotCompletion = static_cast<bool>(done);
  };
  open((vault / "old.gpg").string(), "t");
  editor->SetGPGEnabled(false);
  editor->SetUpgradeButtonVisible(true);
  EXPECT_FALSE(shown(editor->uiUpgradeButton));
  editor->SetGPGEnabled(true);
  editor->SetUpgradeButtonVisible(true);
  ASSERT_TRUE(shown(editor->uiUpgradeButton));
  QTest::mouseClick(editor->uiUpgradeButton, Qt::LeftButton);
  EXPECT_EQ(upgrades, 1);
  EXPECT_FALSE(gotCompletion);
  editor->UpdatePath((vault / "old.pq").string());
  EXPECT_FALSE(shown(editor->uiUpgradeButton));
  EXPECT_EQ(editor->GetCurrentPath(), (vault / "old.pq").string());
}

TEST_F(TextEditorTest, StatusAndErrorLines) {
  editor->SetEncryptionStatus("Post-Quantum Hybrid (ML-KEM)", Importance::Success);
  EXPECT_EQ(editor->uiEncryptionStatus->text(), "Post-Quantum Hybrid (ML-KEM)");
  EXPECT_EQ(GetImportance(editor->uiEncryptionStatus), Importance::Success);
  editor->SetError("bad thing");
  EXPECT_EQ(error(), "Error: bad thing");
  editor->SetError("");
  EXPECT_FALSE(shown(editor->uiErrorStatus));
}

TEST_F(TextEditorTest, ClearReturnsToEmptyAndReleasesTheTree) {
  editor->SetEncryptionStatus("x", Importance::Danger);
  open((vault / "a.pq").string(), "secret");
  editor->SetUpgradeButtonVisible(true);
  editor->SetError("boom");
  type("!");
  ASSERT_TRUE(editor->IsDirty());
  editor->Clear();
  EXPECT_FALSE(editor->IsDirty());
  EXPECT_EQ(dirtyReports.back(), false);
  EXPECT_TRUE(text().isEmpty());
  EXPECT_FALSE(editor->uiText->isEnabled());
  EXPECT_EQ(editor->GetCurrentPath(), "");
  EXPECT_FALSE(editor->obfuscatedContent.has_value());
  for (auto* b : {editor->uiSaveButton, editor->uiGenerateButton, editor->uiCopyButton, editor->uiUpgradeButton})
    EXPECT_FALSE(b->isEnabled());
  EXPECT_FALSE(shown(editor->uiUpgradeButton));
  EXPECT_TRUE(editor->uiEncryptionStatus->text().isEmpty());
  EXPECT_FALSE(shown(editor->uiErrorStatus));
  EXPECT_EQ(editor->uiTextBg->FillColor(), ThemeColor("disabledButton"));
  // Edits of a cleared editor judge nothing.
  editor->uiText->setPlainText("late");
  EXPECT_FALSE(editor->IsDirty());
}

TEST_F(TextEditorTest, SaveHandsOverTheTextAndAppliesTheOutcome) {
  std::vector<std::string> current = {"age1pqa"};
  editor->GetRecipients = [&] { return current; };
  const std::string file = (vault / "a.pq").string();
  open(file, "old", {"age1pqa"});
  type("+new");
  current = {"AGE1PQA", "age1pqb"};
  QTest::mouseClick(editor->uiSaveButton, Qt::LeftButton);
  ASSERT_EQ(saver.calls, 1);
  EXPECT_EQ(saver.target, file);
  EXPECT_EQ(saver.content, "old+new");
  EXPECT_TRUE(shown(editor->uiSaveOverlay));
  EXPECT_FALSE(editor->uiSaveButton->isEnabled());
  ASSERT_TRUE(editor->obfuscatedContent.has_value());
  EXPECT_EQ(editor->obfuscatedContent->encryptedData.size(), 7u + 16u);
  // Typing while the save runs would be counted as saved afterwards.
  type("zz");
  EXPECT_EQ(text(), "old+new");

  // The completion may come from any thread; the bytes are zeroed there at once.
  const Bytes* buffer = saver.contentBuffer;
  std::thread([&] { saver.done(file, Error()); }).join();
  EXPECT_EQ(*buffer, Bytes(7, 0));
  EXPECT_TRUE(shown(editor->uiSaveOverlay)) << "the rest runs on the GUI thread";
  flush();
  EXPECT_FALSE(shown(editor->uiSaveOverlay));
  EXPECT_TRUE(editor->uiSaveButton->isEnabled());
  EXPECT_FALSE(editor->IsDirty());
  EXPECT_EQ(dirtyReports, (std::vector<bool>{true, false}));
  QMessageBox* box = successBox();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->windowTitle(), "Success");
  EXPECT_EQ(box->text(), "File saved successfully");
  // The new baselines: the saved text and the recipients ticked at save time.
  editor->RefreshDirtyState();
  EXPECT_FALSE(editor->IsDirty());
  current = {"age1pqa"};
  editor->RefreshDirtyState();
  EXPECT_TRUE(editor->IsDirty());
}

TEST_F(TextEditorTest, FailedSaveKeepsChangesAndShowsTheCause) {
  open((vault / "a.pq").string(), "old");
  type("!");
  QTest::mouseClick(editor->uiSaveButton, Qt::LeftButton);
  saver.done("", Error::New("save cancelled to prevent lockout"));
  saver.done("", Error());  // a second call is ignored
  flush();
  EXPECT_EQ(error(), "Error: save cancelled to prevent lockout");
  EXPECT_TRUE(editor->IsDirty());
  EXPECT_FALSE(shown(editor->uiSaveOverlay));
  EXPECT_TRUE(editor->uiSaveButton->isEnabled());
  EXPECT_EQ(successBox(), nullptr);
  type("?");
  EXPECT_EQ(text(), "old!?");
  QTest::mouseClick(editor->uiSaveButton, Qt::LeftButton);
  EXPECT_EQ(saver.calls, 2);
  EXPECT_EQ(saver.content, "old!?");
}

TEST_F(TextEditorTest, CreateNeedsAFileName) {
  openNew(vault.str());
  editor->uiTextFileName->clear();
  QTest::mouseClick(editor->uiSaveButton, Qt::LeftButton);
  EXPECT_EQ(saver.calls, 0);
  EXPECT_EQ(error(), "Error: Filename cannot be empty");
  EXPECT_FALSE(shown(editor->uiSaveOverlay));
}

// After the first save of a new secret the editor holds that file, so a second
// save updates it rather than creating another one next to it.
TEST_F(TextEditorTest, SavedNewSecretBecomesTheExistingFile) {
  int reloads = 0;
  editor->AfterSavingNewFile = [&] {
    ++reloads;
    return Error::New("ignored");
  };
  std::filesystem::create_directory(vault / "bank");
  openNew((vault / "bank").string());
  editor->uiTextFileName->setText("sub/../visa");
  type("pin 1234");
  QTest::mouseClick(editor->uiSaveButton, Qt::LeftButton);
  ASSERT_EQ(saver.calls, 1);
  EXPECT_EQ(saver.target, (vault / "bank" / "visa").string());
  const std::string finalPath = (vault / "bank" / "visa.pq").string();
  saver.done(finalPath, Error());
  flush();
  EXPECT_EQ(reloads, 1);
  EXPECT_FALSE(editor->IsDirty());
  EXPECT_TRUE(editor->IsNewFile()) << "the path arrives 150 ms later";
  ASSERT_TRUE(QTest::qWaitFor([&] { return editor->GetCurrentPath() == finalPath; }, 2000));
  EXPECT_FALSE(editor->IsNewFile());
  EXPECT_EQ(editor->uiSaveButton->text(), "Save");
  EXPECT_FALSE(shown(editor->uiTextFileName));
  EXPECT_FALSE(shown(editor->uiProviderSelect));
  const QString root = QString::fromStdString(vault.path().filename().string());
  EXPECT_EQ(breadcrumb(), root + kSep + "bank" + kSep + "visa.pq");
  EXPECT_EQ(text(), "pin 1234");
  EXPECT_FALSE(editor->IsDirty());

  type("5");
  QTest::mouseClick(editor->uiSaveButton, Qt::LeftButton);
  EXPECT_EQ(saver.calls, 2);
  EXPECT_EQ(saver.target, finalPath);
  EXPECT_EQ(saver.content, "pin 12345");
}

// A save finishing after the user moved on must not rewrite the other secret's state.
TEST_F(TextEditorTest, LateSaveResultLeavesAnotherSecretAlone) {
  openNew(vault.str());
  type("first");
  QTest::mouseClick(editor->uiSaveButton, Qt::LeftButton);
  open((vault / "other.pq").string(), "other");
  type("!");
  saver.done((vault / "notes.txt.pq").string(), Error());
  flush();
  QTest::qWait(300);
  EXPECT_EQ(editor->GetCurrentPath(), (vault / "other.pq").string());
  EXPECT_TRUE(editor->IsDirty());
  EXPECT_EQ(text(), "other!");
  EXPECT_FALSE(shown(editor->uiSaveOverlay));
}

TEST_F(TextEditorTest, CtrlSSaves) {
  window.resize(800, 600);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(editor->UIObject);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  open((vault / "a.pq").string(), "t");
  editor->uiText->setFocus();
  QTest::keyClick(editor->uiText, Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(saver.calls, 1);
  // Not while nothing is open.
  saver.done((vault / "a.pq").string(), Error());
  flush();
  closeDialogs();
  editor->Clear();
  QTest::keyClick(editor->uiText, Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(saver.calls, 1);
}

// Content the entry cannot give back byte for byte is shown as a note, read-only; only a
// change of recipients can be saved, and that hands over the exact bytes.
TEST_F(TextEditorTest, BinaryContentIsNeverShownNorSavedLossily) {
  std::vector<std::string> current = {"age1pqa"};
  editor->GetRecipients = [&] { return current; };
  const std::string file = (vault / "blob.pq").string();
  std::mt19937 rng(18);
  std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "password\nnotes: ünïcödé ✓"},
      {"empty", ""},
      {"invalid UTF-8", std::string("pass\xff\xfeword", 10)},
      {"NUL byte", std::string("a\0b", 3)},
      {"carriage returns", "line one\r\nline two\r"},
      {"no-break space", "pass\xc2\xa0word"},
      {"line separator", "a\xe2\x80\xa8" "b"},
      {"paragraph separator", "a\xe2\x80\xa9" "b"},
      {"byte order mark", "\xef\xbb\xbftext"},
      {"overlong encoding", "\xc0\xaf"},
      {"lone surrogate", "\xed\xa0\x80"},
  };
  for (int i = 0; i < 40; ++i) {
    std::string bytes(static_cast<std::size_t>(rng() % 300), '\0');
    for (char& c : bytes) c = static_cast<char>(rng() % 256);
    cases.push_back({"random " + std::to_string(i), bytes});
  }
  cases.push_back({"65536 random bytes", std::string(65536, '\0')});
  for (char& c : cases.back().second) c = static_cast<char>(rng() % 256);

  for (const auto& [label, bytes] : cases) {
    SCOPED_TRACE(label);
    closeDialogs();
    current = {"age1pqa"};
    open(file, bytes, {"age1pqa"});
    const QString s = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    if (editor->IsBinary()) {
      EXPECT_EQ(text(), QString("binary content, %1 bytes: not shown").arg(bytes.size()));
      EXPECT_TRUE(editor->uiText->isReadOnly());
      EXPECT_FALSE(editor->uiSaveButton->isEnabled());
      EXPECT_FALSE(editor->uiCopyButton->isEnabled());
      EXPECT_FALSE(editor->uiGenerateButton->isEnabled());
      // Only a recipient change makes it savable.
      current = {"age1pqa", "age1pqb"};
      editor->RefreshDirtyState();
      ASSERT_TRUE(editor->IsDirty());
      EXPECT_TRUE(editor->uiSaveButton->isEnabled());
    } else {
      EXPECT_FALSE(editor->uiText->isReadOnly());
    }
    // Whatever the editor lets the user save is the exact bytes it was given.
    const int before = saver.calls;
    editor->handleSave();
    ASSERT_EQ(saver.calls, before + 1);
    EXPECT_TRUE(saver.content == bytes) << "saved " << saver.content.size() << " of " << bytes.size() << " bytes";
    saver.done(file, Error());
    flush();
    EXPECT_FALSE(editor->IsDirty());
    if (editor->IsBinary()) {
      EXPECT_FALSE(editor->uiSaveButton->isEnabled());
      EXPECT_TRUE(editor->uiText->isReadOnly());
    }
  }
  // The random bytes the issue was found with are binary, and ordinary text is not.
  open(file, cases.back().second);
  EXPECT_TRUE(editor->IsBinary());
  open(file, "password\nnotes");
  EXPECT_FALSE(editor->IsBinary());
  EXPECT_TRUE(editor->uiCopyButton->isEnabled());
}
