// SPDX-License-Identifier: GPL-3.0-or-later
#include "Shell.h"
#include "uiRecipientList.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QTest>
#include <QTimer>

#include "MainWindow.h"
#include "Preferences.h"
#include "TestSupport.h"
#include "Theme.h"

using keyfern::app::Shell;
using keyfern::test::TempDir;

namespace {

// Answers the next modal message box with the given button, recording what it asked.
struct DialogAnswer {
  bool shown = false;
  QString title;
  QString text;
};
void answerNextDialog(QMessageBox::StandardButton button, DialogAnswer* seen, int triesLeft = 200) {
  QTimer::singleShot(10, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      if (triesLeft > 0) answerNextDialog(button, seen, triesLeft - 1);
      return;
    }
    seen->shown = true;
    seen->title = box->windowTitle();
    seen->text = box->text();
    box->button(button)->click();
  });
}

struct ShellFixture : ::testing::Test {
  TempDir dir;
  keyfern::ui::Preferences prefs{QString::fromStdString((dir / "prefs.ini").string())};
  Shell shell{prefs};
  keyfern::app::ShellState& st = shell.State();

  void showAndSettle() {
    shell.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell.Window()));
    QApplication::processEvents();
  }
};

TEST_F(ShellFixture, WindowHasItsTitleAndStartSize) {
  showAndSettle();
  EXPECT_EQ(shell.Window()->windowTitle(), "Keyfern 4.0.1");
  EXPECT_EQ(shell.Window()->size(), QSize(1200, 800));
}

TEST_F(ShellFixture, StateStartsEmptyAndLocked) {
  EXPECT_EQ(st.gpgProvider, nullptr);
  EXPECT_EQ(st.ageProvider, nullptr);
  EXPECT_EQ(st.currentLoadID.load(), 0u);
  EXPECT_FALSE(st.isMigrating);
  EXPECT_FALSE(st.isShowingPermsModal);
  EXPECT_EQ(st.ageStatusBinding.Get(), "Status: Not Configured");
  EXPECT_FALSE(st.ageUnlockedBinding.Get());
  ASSERT_NE(st.debounceTimer, nullptr);
  ASSERT_NE(st.prefDebounce, nullptr);
  EXPECT_FALSE(st.debounceTimer->isActive());
  EXPECT_FALSE(st.prefDebounce->isActive());
  EXPECT_EQ(st.debounceTimer->interval(), 500);
  EXPECT_EQ(st.prefDebounce->interval(), 250);
}

TEST_F(ShellFixture, TopBarShowsBothPasswordGroupsLocked) {
  showAndSettle();
  struct Group {
    QLineEdit* entry;
    QWidget* authBox;
    QLabel* badge;
    QPushButton* logout;
    const char* placeholder;
    const char* badgeText;
    const char* logoutName;
  };
  const Group groups[] = {
      {st.gpgPasswordEntry, st.gpgAuthBox, shell.gpgActiveLabel, shell.gpgLogoutBtn, "GPG Password", "GnuPG Active",
       "Log out of GnuPG"},
      {st.pqPasswordEntry, st.pqAuthBox, shell.pqActiveLabel, shell.pqLogoutBtn, "PQ Pwd (Age)", "PQ Identity Active",
       "Log out of the PQ identity"},
  };
  for (const Group& g : groups) {
    SCOPED_TRACE(g.placeholder);
    EXPECT_EQ(g.entry->echoMode(), QLineEdit::Password);
    EXPECT_EQ(g.entry->placeholderText(), g.placeholder);
    EXPECT_TRUE(g.entry->text().isEmpty());
    // Exactly one of entry and badge, the entry first.
    EXPECT_TRUE(g.entry->isVisible());
    EXPECT_FALSE(g.authBox->isVisible());
    EXPECT_EQ(g.badge->text(), g.badgeText);
    EXPECT_TRUE(g.badge->font().bold());
    EXPECT_EQ(keyfern::ui::GetImportance(g.badge), keyfern::ui::Importance::Success);
    EXPECT_TRUE(g.authBox->isAncestorOf(g.logout));
    EXPECT_TRUE(g.logout->text().isEmpty());
    EXPECT_FALSE(g.logout->icon().isNull());
    EXPECT_EQ(g.logout->toolTip(), g.logoutName);
    EXPECT_EQ(g.logout->accessibleName(), g.logoutName);
    // Entry and badge share one place.
    EXPECT_EQ(g.entry->parentWidget(), g.authBox->parentWidget());
  }
  EXPECT_TRUE(st.gpgAuthWrapper->isVisible());
  EXPECT_TRUE(st.gpgAuthWrapper->isAncestorOf(st.gpgAuthContainer));
  EXPECT_TRUE(st.pqAuthContainer->isAncestorOf(st.pqPasswordEntry));

  // The "GPG:" and "PQ:" captions, and two equal columns.
  QStringList captions;
  for (QLabel* l : shell.Window()->findChildren<QLabel*>()) captions << l->text();
  EXPECT_TRUE(captions.contains("GPG:"));
  EXPECT_TRUE(captions.contains("PQ:"));
  QWidget* pqWrapper = st.pqAuthContainer->parentWidget();
  EXPECT_NEAR(st.gpgAuthWrapper->width(), pqWrapper->width(), 2);
  EXPECT_LT(st.gpgAuthWrapper->x(), pqWrapper->x());

  for (auto [btn, name] : {std::pair{shell.addressBookBtn, "Address book"}, std::pair{shell.configBtn, "Settings"}}) {
    EXPECT_TRUE(btn->isVisible()) << name;
    EXPECT_TRUE(btn->text().isEmpty()) << name;
    EXPECT_FALSE(btn->icon().isNull()) << name;
    EXPECT_EQ(btn->toolTip(), name);
    EXPECT_EQ(btn->accessibleName(), name);
  }
  EXPECT_LT(shell.addressBookBtn->x(), shell.configBtn->x());
  EXPECT_GT(shell.addressBookBtn->mapTo(shell.Window(), QPoint()).x(), pqWrapper->mapTo(shell.Window(), QPoint()).x());
}

double leadingShare(QSplitter* s) {
  const QList<int> sizes = s->sizes();
  return double(sizes[0]) / (sizes[0] + sizes[1]);
}

// The editor takes three quarters beside the recipients, unless the recipient pane then
// could not show its rows whole: it starts at that width instead.
double editorShare(Shell& shell) {
  const QList<int> sizes = shell.editorAndRecipients->sizes();
  const double total = sizes[0] + sizes[1];
  return std::min(0.75, 1.0 - shell.RecipientList()->WholeWidth() / total);
}

TEST_F(ShellFixture, SplitsGiveTreeAQuarterAndEditorThreeQuartersOfTheRest) {
  showAndSettle();
  ASSERT_EQ(shell.fullSplit->count(), 2);
  ASSERT_EQ(shell.editorAndRecipients->count(), 2);
  EXPECT_EQ(shell.fullSplit->widget(0), st.fileTreePane);
  EXPECT_EQ(shell.fullSplit->widget(1), shell.editorAndRecipients);
  EXPECT_EQ(shell.editorAndRecipients->widget(0), st.editorPane);
  EXPECT_EQ(shell.editorAndRecipients->widget(1), st.recipientListPane);
  EXPECT_NEAR(leadingShare(shell.fullSplit), 0.25, 0.01);
  const double editor = editorShare(shell);
  EXPECT_NEAR(leadingShare(shell.editorAndRecipients), editor, 0.01);
  EXPECT_GE(st.recipientListPane->width(), shell.RecipientList()->WholeWidth() - 2);
  EXPECT_GT(st.fileTreePane->width(), 250);

  // The proportions hold when the window grows or shrinks.
  for (QSize size : {QSize(1600, 1000), QSize(900, 600)}) {
    shell.Window()->resize(size);
    QApplication::processEvents();
    EXPECT_NEAR(leadingShare(shell.fullSplit), 0.25, 0.02) << size.width();
    EXPECT_NEAR(leadingShare(shell.editorAndRecipients), editor, 0.03) << size.width();
  }
}

TEST_F(ShellFixture, PanesHandedOverKeepTheirPlaceAndTheDividers) {
  showAndSettle();
  auto* tree = new QWidget;
  auto* editor = new QWidget;
  auto* recipients = new QWidget;
  shell.SetFileTreeWidget(tree);
  shell.SetEditorWidget(editor);
  shell.SetRecipientListWidget(recipients);
  QApplication::processEvents();
  EXPECT_EQ(shell.fullSplit->widget(0), tree);
  EXPECT_EQ(shell.editorAndRecipients->widget(0), editor);
  EXPECT_EQ(shell.editorAndRecipients->widget(1), recipients);
  EXPECT_EQ(st.fileTreePane, tree);
  EXPECT_EQ(st.editorPane, editor);
  EXPECT_EQ(st.recipientListPane, recipients);
  EXPECT_TRUE(tree->isVisible());
  EXPECT_NEAR(leadingShare(shell.fullSplit), 0.25, 0.01);
  EXPECT_NEAR(leadingShare(shell.editorAndRecipients), editorShare(shell), 0.01);
}

TEST(ShellPanes, HandedOverBeforeTheWindowIsShown) {
  TempDir dir;
  keyfern::ui::Preferences prefs(QString::fromStdString((dir / "prefs.ini").string()));
  Shell shell(prefs);
  shell.SetFileTreeWidget(new QWidget);
  shell.SetEditorWidget(new QWidget);
  shell.Show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(shell.Window()));
  QApplication::processEvents();
  EXPECT_NEAR(leadingShare(shell.fullSplit), 0.25, 0.01);
  EXPECT_NEAR(leadingShare(shell.editorAndRecipients), editorShare(shell), 0.01);
}

TEST_F(ShellFixture, PrivacyShieldCoversTheWindowOnlyWhileInTheBackground) {
  // A light theme's dark text must not vanish on the black cover.
  keyfern::ui::ApplyThemeNamed(*qApp, keyfern::ui::kThemePremiumLight);
  struct ResetTheme {
    ~ResetTheme() { keyfern::ui::ApplyThemeNamed(*qApp, keyfern::ui::kThemeSystemDefault); }
  } reset;
  showAndSettle();
  QWidget* shield = st.privacyShield;
  EXPECT_FALSE(shield->isVisible());

  shell.onExitedForeground();
  QApplication::processEvents();
  ASSERT_TRUE(shield->isVisible());
  EXPECT_EQ(shield->mapTo(shell.Window(), QPoint()), QPoint(0, 0));
  EXPECT_EQ(shield->size(), shell.Window()->size());
  // On top: what the user would click or see in the middle of the window is the shield.
  const QPoint centre = shell.Window()->rect().center();
  QWidget* hit = shell.Window()->childAt(centre);
  EXPECT_TRUE(hit == shield || shield->isAncestorOf(hit));
  // Opaque black, with the texts.
  const QImage img = shell.Window()->grab().toImage();
  EXPECT_EQ(img.pixelColor(5, 5), QColor(0, 0, 0, 255));
  EXPECT_EQ(img.pixelColor(img.width() - 5, img.height() - 5), QColor(0, 0, 0, 255));
  QLabel* title = nullptr;
  QStringList texts;
  for (QLabel* l : shield->findChildren<QLabel*>()) {
    texts << l->text();
    if (l->text() == "Vault Hidden for Security") title = l;
  }
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(title->font().bold());
  // The text is drawn legibly on the black: some light pixels inside the label.
  const QRect r(title->mapTo(shell.Window(), QPoint()), title->size());
  int light = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) light += img.pixelColor(x, y).lightness() > 160;
  EXPECT_GT(light, 20);
  EXPECT_TRUE(title->alignment() & Qt::AlignHCenter);
  EXPECT_TRUE(texts.contains("Click to Resume"));

  // Leaving twice and coming back once hides it again.
  shell.onExitedForeground();
  shell.onEnteredForeground();
  QApplication::processEvents();
  EXPECT_FALSE(shield->isVisible());
  EXPECT_TRUE(st.gpgPasswordEntry->isVisible());
  EXPECT_NE(shell.Window()->grab().toImage().pixelColor(5, 5), QColor(0, 0, 0, 255));
}

TEST_F(ShellFixture, ClosingACleanEditorAsksNothingAndEmptiesTheClipboard) {
  showAndSettle();
  QGuiApplication::clipboard()->setText("copied secret");
  DialogAnswer dialog;
  answerNextDialog(QMessageBox::No, &dialog, 5);
  bool closed = false;
  QObject::connect(shell.Window(), &keyfern::app::MainWindow::closed, [&] { closed = true; });
  shell.Window()->close();
  QTest::qWait(100);
  EXPECT_FALSE(dialog.shown);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(shell.Window()->isVisible());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
}

TEST_F(ShellFixture, ClosingWithUnsavedChangesAsksAndNoKeepsEverything) {
  showAndSettle();
  bool dirty = true;
  shell.IsDirty = [&] { return dirty; };
  st.pqPasswordEntry->setText("typed");
  QGuiApplication::clipboard()->setText("copied secret");

  DialogAnswer dialog;
  answerNextDialog(QMessageBox::No, &dialog);
  shell.Window()->close();
  ASSERT_TRUE(dialog.shown);
  EXPECT_EQ(dialog.title, "Unsaved Changes");
  EXPECT_EQ(dialog.text, "You have unsaved changes. Do you really want to quit and discard them?");
  EXPECT_TRUE(shell.Window()->isVisible());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "copied secret");
  EXPECT_EQ(st.pqPasswordEntry->text(), "typed");

  DialogAnswer second;
  answerNextDialog(QMessageBox::Yes, &second);
  shell.Window()->close();
  ASSERT_TRUE(second.shown);
  EXPECT_FALSE(shell.Window()->isVisible());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
}

TEST_F(ShellFixture, EscapeOnTheCloseQuestionMeansNo) {
  showAndSettle();
  shell.IsDirty = [] { return true; };
  bool shown = false;
  std::function<void(int)> poll = [&](int left) {
    QTimer::singleShot(10, [&, left] {
      QWidget* box = QApplication::activeModalWidget();
      if (!box) {
        if (left > 0) poll(left - 1);
        return;
      }
      shown = true;
      QTest::keyClick(box, Qt::Key_Escape);
    });
  };
  poll(200);
  shell.Window()->close();
  EXPECT_TRUE(shown);
  EXPECT_TRUE(shell.Window()->isVisible());
}

}  // namespace
