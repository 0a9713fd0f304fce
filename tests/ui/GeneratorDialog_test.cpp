// SPDX-License-Identifier: GPL-3.0-or-later
// The editor's password generator dialog, driven through the real modal dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "PasswordGenerator.h"
#include "secureEntry.h"
#include "uiTextEditor.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace keyfern;
using namespace keyfern::ui;

namespace {

struct DialogSeen {
  QString title;
  QString lengthPreset;
  bool symbolsPreset = false;
  QString symbolsText;
  QStringList buttons;
  QStringList labels;
};

class GeneratorDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    editor = NewTextEditor(&window);
    editor->OnDirtyChanged = [this](bool d) { dirty.push_back(d); };
    editor->SetLoading(true);
    editor->EditExistingFile("/vault/a.pq", Bytes{});
    editor->SetLoading(false);
  }

  // Presses Generate in the editor; fill() runs on the open dialog, then the button
  // with the caption `press` is clicked.
  DialogSeen run(const std::function<void(QLineEdit*, QCheckBox*)>& fill, const QString& press = "Generate") {
    DialogSeen seen;
    bool found = false;
    QTimer::singleShot(0, [&] {
      auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dlg) return;
      found = true;
      auto* length = dlg->findChild<QLineEdit*>("length");
      auto* symbols = dlg->findChild<QCheckBox*>("symbols");
      seen.title = dlg->windowTitle();
      seen.lengthPreset = length->text();
      seen.symbolsPreset = symbols->isChecked();
      seen.symbolsText = symbols->text();
      for (auto* b : dlg->findChildren<QPushButton*>()) seen.buttons << b->text();
      for (auto* l : dlg->findChildren<QLabel*>()) seen.labels << l->text();
      if (fill) fill(length, symbols);
      for (auto* b : dlg->findChildren<QPushButton*>())
        if (b->text() == press) QTest::mouseClick(b, Qt::LeftButton);
    });
    QTest::mouseClick(editor->uiGenerateButton, Qt::LeftButton);
    EXPECT_TRUE(found) << "no modal dialog";
    return seen;
  }
  QString text() const { return editor->uiText->toPlainText(); }
  QString error() const {
    return editor->uiErrorStatus->isVisibleTo(editor->UIObject) ? editor->uiErrorStatus->text() : QString();
  }

  QWidget window;
  std::unique_ptr<uiTextEditor> editor;
  std::vector<bool> dirty;
};

bool allFrom(const QString& s, const char* alphabet) {
  const QString a = QString::fromLatin1(alphabet);
  for (QChar c : s)
    if (!a.contains(c)) return false;
  return true;
}

}  // namespace

TEST_F(GeneratorDialogTest, DefaultsGiveA24CharacterPasswordWithSymbols) {
  DialogSeen seen = run(nullptr);
  EXPECT_EQ(seen.title, "Generate Password");
  EXPECT_EQ(seen.lengthPreset, "24");
  EXPECT_TRUE(seen.symbolsPreset);
  EXPECT_EQ(seen.symbolsText, "Include Symbols");
  EXPECT_TRUE(seen.buttons.contains("Generate"));
  EXPECT_TRUE(seen.buttons.contains("Cancel"));
  EXPECT_TRUE(seen.labels.contains("Length"));
  EXPECT_TRUE(seen.labels.contains("Symbols"));
  EXPECT_EQ(text().size(), 24);
  EXPECT_TRUE(allFrom(text(), kPasswordAlphabetWithSymbols));
  EXPECT_TRUE(error().isEmpty());
}

TEST_F(GeneratorDialogTest, PasswordGoesOnANewFirstLineAndMarksDirty) {
  const std::string loaded = "user: bob\nnotes";
  editor->SetLoading(true);
  editor->EditExistingFile("/vault/a.pq", Bytes(loaded.begin(), loaded.end()));
  editor->SetLoading(false);
  ASSERT_FALSE(editor->IsDirty());
  run([](QLineEdit* l, QCheckBox* s) {
    l->setText("12");
    s->setChecked(false);
  });
  const QStringList lines = text().split('\n');
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0].size(), 12);
  EXPECT_TRUE(allFrom(lines[0], kPasswordAlphabet));
  EXPECT_EQ(lines[1], "user: bob");
  EXPECT_EQ(lines[2], "notes");
  EXPECT_TRUE(editor->IsDirty());
}

TEST_F(GeneratorDialogTest, LengthMustBeADecimalFrom4To128) {
  struct Case {
    const char* field;
    int expectedLength;  // 0: refused
  } cases[] = {{"3", 0},   {"129", 0},  {"abc", 0}, {"", 0},   {" 12", 0},      {"12x", 0}, {"-5", 0},
               {"1e2", 0}, {"99999999999999999999", 0},       {"4", 4},         {"128", 128},
               {"+16", 16}, {"0032", 32}};
  for (const auto& c : cases) {
    editor->SetError("");
    editor->uiText->clear();
    run([&](QLineEdit* l, QCheckBox*) { l->setText(c.field); });
    if (c.expectedLength == 0) {
      EXPECT_EQ(error(), "Error: Invalid password length (4-128)") << c.field;
      EXPECT_TRUE(text().isEmpty()) << c.field;
    } else {
      EXPECT_EQ(text().size(), c.expectedLength) << c.field;
      EXPECT_TRUE(error().isEmpty()) << c.field;
    }
  }
}

TEST_F(GeneratorDialogTest, SuccessDoesNotHideAnEarlierError) {
  editor->SetError("earlier trouble");
  run(nullptr);
  EXPECT_EQ(text().size(), 24);
  EXPECT_EQ(error(), "Error: earlier trouble");
}

TEST_F(GeneratorDialogTest, CancelChangesNothing) {
  editor->uiText->setPlainText("keep");
  run([](QLineEdit* l, QCheckBox*) { l->setText("3"); }, "Cancel");
  EXPECT_EQ(text(), "keep");
  EXPECT_TRUE(error().isEmpty());
}
