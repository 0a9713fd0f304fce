// SPDX-License-Identifier: GPL-3.0-or-later
// What leaves the editor for the clipboard: the Copy button, the entry's own copy
// (keys and context menu), the countdown that empties the clipboard, the secret marking,
// and the transparent look of the entry.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QImage>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QTimer>

#include "DefaultTheme.h"
#include "FilledRect.h"
#include "Theme.h"
#include "secureEntry.h"
#include "transparentTheme.h"
#include "uiTextEditor.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace keyfern;
using namespace keyfern::ui;

namespace {

QClipboard* clip() { return QGuiApplication::clipboard(); }

class SecureCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clip()->clear();
    editor = NewTextEditor(&window);
    editor->EditExistingFile("/vault/a.pq", Bytes{});
  }
  void TearDown() override { clip()->clear(); }

  void setText(const QString& t) {
    editor->uiText->setPlainText(t);
    editor->uiText->moveCursor(QTextCursor::Start);
  }
  void select(int from, int to) {
    QTextCursor c = editor->uiText->textCursor();
    c.setPosition(from);
    c.setPosition(to, QTextCursor::KeepAnchor);
    editor->uiText->setTextCursor(c);
  }
  void pressCopy() { QTest::mouseClick(editor->uiCopyButton, Qt::LeftButton); }
  bool counting() const { return editor->ticker->isActive(); }
  QString caption() const { return editor->uiCopyButton->text(); }
  QString iconRole() const { return editor->uiCopyButton->property("iconRole").toString(); }

  QWidget window;
  std::unique_ptr<uiTextEditor> editor;
};

}  // namespace

TEST_F(SecureCopyTest, CopyButtonCopiesTheTrimmedFirstLineAsASecret) {
  setText("  s3cr3t pw \t\nuser: bob\n");
  pressCopy();
  EXPECT_EQ(clip()->text(), "s3cr3t pw");
  const QMimeData* mime = clip()->mimeData();
  ASSERT_TRUE(mime);
  EXPECT_EQ(mime->data("x-kde-passwordManagerHint"), QByteArray("secret"));
  EXPECT_TRUE(counting());
  EXPECT_EQ(editor->secondsRemaining, 45);
}

TEST_F(SecureCopyTest, CopyButtonCopiesTheSelectionExactly) {
  setText("first\n  second line  \nthird");
  select(6, 21);
  pressCopy();
  EXPECT_EQ(clip()->text(), "  second line  ");
  select(3, 13);
  pressCopy();
  EXPECT_EQ(clip()->text(), "st\n  secon");
}

TEST_F(SecureCopyTest, NothingToCopyDoesNothing) {
  for (const QString& t : {QString(), QString("   \t\nsecond line")}) {
    clip()->setText("untouched");
    setText(t);
    pressCopy();
    EXPECT_EQ(clip()->text(), "untouched");
    EXPECT_FALSE(counting());
  }
}

// The tick step counts 44s down to 1s, then empties the clipboard whatever it holds.
TEST_F(SecureCopyTest, CountdownCaptionsAndClearing) {
  setText("pw");
  pressCopy();
  EXPECT_EQ(caption(), "Copy") << "the first second shows no number yet";
  for (int left = 44; left >= 1; --left) {
    editor->tickStep();
    EXPECT_EQ(caption(), QString::number(left) + "s");
    EXPECT_EQ(iconRole(), "history");
    EXPECT_EQ(clip()->text(), "pw");
  }
  clip()->setText("copied elsewhere meanwhile");
  editor->tickStep();
  EXPECT_EQ(clip()->text(), "");
  EXPECT_EQ(caption(), "Copy");
  EXPECT_EQ(iconRole(), "contentCopy");
  EXPECT_FALSE(counting());
}

TEST_F(SecureCopyTest, DefaultClockIsFortyFiveOneSecondTicks) {
  EXPECT_EQ(editor->CopyTickInterval(), std::chrono::milliseconds(1000));
  EXPECT_EQ(uiTextEditor::kCopyClearTicks, 45);
  setText("pw");
  pressCopy();
  EXPECT_EQ(editor->ticker->interval(), 1000);
  EXPECT_FALSE(editor->ticker->isSingleShot());
}

// On a shortened clock: a second copy restarts the count, and the clipboard is emptied
// once, 45 ticks after the last copy.
TEST_F(SecureCopyTest, RecopyRestartsTheSingleCountdown) {
  editor->SetCopyTickInterval(std::chrono::milliseconds(4));
  int clears = 0;
  QObject counter;  // ends the connection with this test
  QObject::connect(clip(), &QClipboard::dataChanged, &counter, [&] {
    if (clip()->text().isEmpty()) ++clears;
  });
  setText("pw");
  pressCopy();
  ASSERT_TRUE(QTest::qWaitFor([&] { return editor->secondsRemaining <= 30; }, 5000));
  ASSERT_GT(editor->secondsRemaining, 0);
  setText("second");
  pressCopy();
  EXPECT_EQ(editor->secondsRemaining, 45);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !counting(); }, 10000));
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(clip()->text(), "");
  EXPECT_EQ(caption(), "Copy");
  QTest::qWait(50);
  EXPECT_EQ(clears, 1);
}

TEST_F(SecureCopyTest, CopyKeyStartsTheCountdownEvenWithoutSelectionButCutNever) {
  setText("abc def");
  editor->uiText->setFocus();
  QTest::keyClick(editor->uiText, Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(counting());
  EXPECT_EQ(editor->secondsRemaining, 45);

  editor->ticker->stop();
  select(0, 3);
  QTest::keyClick(editor->uiText, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(clip()->text(), "abc");
  EXPECT_EQ(editor->uiText->toPlainText(), " def");
  EXPECT_FALSE(counting());

  select(1, 4);
  QTest::keyClick(editor->uiText, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clip()->text(), "def");
  EXPECT_EQ(clip()->mimeData()->data("x-kde-passwordManagerHint"), QByteArray("secret"));
  EXPECT_TRUE(counting());
}

TEST_F(SecureCopyTest, ContextMenuCopyStartsTheCountdown) {
  window.show();
  setText("menu secret");
  select(0, 4);
  QString triggered;
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    if (auto* copy = menu->findChild<QAction*>("edit-copy")) {
      triggered = copy->text();
      copy->trigger();
    }
    menu->close();
  });
  QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(5, 5), editor->uiText->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(editor->uiText->viewport(), &ev);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !triggered.isEmpty(); }, 2000));
  EXPECT_EQ(clip()->text(), "menu");
  EXPECT_TRUE(counting());
}

TEST_F(SecureCopyTest, EntryDrawsNoBackgroundAndFixedTextColours) {
  transparentTheme t;
  EXPECT_EQ(t.Color("inputBackground", ThemeVariant::Light).alpha(), 0);
  EXPECT_EQ(t.Color("inputBackground", ThemeVariant::Dark).alpha(), 0);
  EXPECT_EQ(t.Color("foreground", ThemeVariant::Light), QColor(Qt::black));
  EXPECT_EQ(t.Color("foreground", ThemeVariant::Dark), QColor(224, 224, 224));
  // Other roles come from the built-in theme, not the application's.
  DefaultTheme builtin(DefaultTheme::Mode::System);
  EXPECT_EQ(t.Color("error", ThemeVariant::Dark), builtin.Color("error", ThemeVariant::Dark));

  editor->UIObject->resize(600, 400);
  editor->UIObject->show();
  editor->uiText->setPlainText("x");
  for (const char* themeName : {kThemeLightMode, kThemePremiumDark}) {
    ApplyThemeNamed(*qApp, themeName);
    QCoreApplication::processEvents();
    // Whatever lies beneath shows through everywhere the entry has no text.
    QImage img(editor->uiText->size(), QImage::Format_ARGB32);
    img.fill(QColor(255, 0, 255));
    editor->uiText->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(img.pixelColor(img.width() / 2, img.height() - 20), QColor(255, 0, 255)) << themeName;
    const QColor expected = t.Color("foreground", CurrentTheme()->CurrentVariant());
    EXPECT_EQ(editor->uiText->palette().color(QPalette::Active, QPalette::Text), expected) << themeName;
    // The rounded background behind it follows the application theme.
    EXPECT_EQ(editor->uiTextBg->FillColor(), ThemeColor("inputBackground")) << themeName;
  }
  ApplyThemeNamed(*qApp, kThemeSystemDefault);
}
