// SPDX-License-Identifier: GPL-3.0-or-later
// The window for screen readers and the keyboard: every reachable widget has a name, the
// status labels speak their current text, the secondary windows are dialogs, every action
// has a key, and at the start-up size no label is cut.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QClipboard>
#include <QFileDialog>
#include <QInputDialog>
#include <QMimeData>
#include <QSplitter>
#include <QShortcut>
#include <QToolButton>
#include <set>

#include "ElidedCheckBox.h"
#include "ElidedLabel.h"
#include "ShellTestSupport.h"

using namespace keyfern;
using namespace keyfern::test;

namespace {

QString accessibleName(QWidget* w) {
  QAccessibleInterface* i = QAccessible::queryAccessibleInterface(w);
  return i ? i->text(QAccessible::Name) : QString();
}

QString describe(QWidget* w) {
  return QStringLiteral("%1 '%2'").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
}

QAbstractButton* buttonNamed(QWidget* root, const QString& name) {
  for (auto* b : root->findChildren<QAbstractButton*>())
    if (b->isVisible() && accessibleName(b) == name) return b;
  return nullptr;
}

QWidget* topLevelOf(const char* className) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->inherits(className)) return w;
  return nullptr;
}

struct Accessibility : ShellWorld {
  void activate() {
    shell->Window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(shell->Window()));
  }
  // Presses Tab until `target` has the focus; false when a whole round never reaches it.
  bool tabTo(QWidget* target) {
    for (int i = 0; i < 60; ++i) {
      if (QApplication::focusWidget() == target) return true;
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : shell->Window(), Qt::Key_Tab);
    }
    return QApplication::focusWidget() == target;
  }
};

// From an empty start to a saved secret with the keyboard alone, checking on the way that
// every widget the Tab key reaches has a name a screen reader can say.
TEST_F(Accessibility, KeyboardAloneFromOpeningAVaultToSavingASecret) {
  makeVault();
  prefs->SetString("LastDirectoryLoaded", QString());
  start();
  activate();

  // One round of the Tab chain: every stop has a name.
  if (!QApplication::focusWidget()) tree().uiTree->setFocus();
  QWidget* first = QApplication::focusWidget();
  ASSERT_NE(first, nullptr);
  std::set<QWidget*> seen;
  for (int i = 0; i < 80; ++i) {
    QWidget* w = QApplication::focusWidget();
    ASSERT_NE(w, nullptr);
    if (!seen.insert(w).second) break;
    EXPECT_FALSE(accessibleName(w).trimmed().isEmpty()) << describe(w).toStdString() << " has no accessible name";
    QTest::keyClick(w, Qt::Key_Tab);
  }
  EXPECT_GE(seen.size(), 5u);

  // Open: the folder dialog takes a typed path and Enter.
  ASSERT_TRUE(tabTo(tree().openBtn));
  QTest::keyClick(tree().openBtn, Qt::Key_Space);
  QPointer<QFileDialog> dlg;
  ASSERT_TRUE(WaitFor([&] { return (dlg = qobject_cast<QFileDialog*>(topLevelOf("QFileDialog"))) != nullptr; }));
  dlg->setOption(QFileDialog::DontUseNativeDialog);
  auto* nameEdit = dlg->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(nameEdit, nullptr);
  nameEdit->setFocus();
  // Qt's own dialog completes typed folder names as it goes; the whole path is set at once.
  nameEdit->setText(QString::fromStdString(vault.string()));
  QTest::keyClick(nameEdit, Qt::Key_Return);
  settle();
  ASSERT_TRUE(WaitFor([&] { return !tree().IsLoading() && tree().uiTree->model()->rowCount() > 0; }));
  settle();

  // The offscreen platform gives the focus back to no window when a dialog closes; a
  // window manager gives it back to the main window.
  activate();
  // Ctrl+N: a new secret in the vault's top level; name it, write it, Ctrl+S.
  tree().uiTree->setFocus();
  QTest::keyClick(tree().uiTree, Qt::Key_N, Qt::ControlModifier);
  settle();
  ASSERT_TRUE(WaitFor([&] { return editor().uiTextFileName->isVisible(); }));
  ASSERT_TRUE(tabTo(editor().uiTextFileName));
  QTest::keyClicks(editor().uiTextFileName, "keyboard");
  ASSERT_TRUE(tabTo(editor().uiText));
  QTest::keyClicks(editor().uiText, "typed-without-a-mouse");
  settle();
  QTest::keyClick(editor().uiText, Qt::Key_S, Qt::ControlModifier);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(vault / "keyboard.pq"); }));
  settle();
  auto ap = NewAgeProvider(plainIdentity.string(), "");
  ASSERT_TRUE(ap.ok());
  auto plain = (*ap)->Decrypt("", ReadBytes(vault / "keyboard.pq"));
  ASSERT_TRUE(plain.ok()) << plain.err.Message();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "typed-without-a-mouse");
}

// The labels that carry a state are read with that state, not a fixed caption.
TEST_F(Accessibility, StatusLabelsSpeakTheirCurrentText) {
  makeVault();
  startWithVault();
  open(agePath);
  settle();
  for (QLabel* l : {static_cast<QLabel*>(editor().uiEncryptionStatus), static_cast<QLabel*>(editor().uiLabel)}) {
    ASSERT_FALSE(l->text().isEmpty());
    EXPECT_EQ(accessibleName(l), l->text());
  }
  WriteFile(vault / "empty.pq", "");
  ASSERT_TRUE(WaitFor([&] { tree().ReloadDirectory(); settle(); return findRow((vault / "empty.pq").string()).isValid(); }));
  open(vault / "empty.pq");
  settle();
  ASSERT_TRUE(editor().uiErrorStatus->isVisible());
  EXPECT_EQ(accessibleName(editor().uiErrorStatus), editor().uiErrorStatus->text());
  EXPECT_TRUE(accessibleName(editor().uiErrorStatus).startsWith("Error: "));
}

TEST_F(Accessibility, SettingsAndAddressBookAreDialogsAndTheSearchButtonsAreNamed) {
  makeVault();
  startWithVault();
  for (const char* name : {"Settings", "Address book"}) {
    QAbstractButton* b = buttonNamed(shell->Window(), name);
    ASSERT_NE(b, nullptr) << name;
    b->click();
    QWidget* w = nullptr;
    ASSERT_TRUE(WaitFor([&] {
      for (QWidget* t : QApplication::topLevelWidgets())
        if (t->isVisible() && t != shell->Window() && !qobject_cast<QMessageBox*>(t)) w = t;
      return w != nullptr;
    })) << name;
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->role(), QAccessible::Dialog) << name;
    EXPECT_FALSE(i->text(QAccessible::Name).isEmpty()) << name;
    w->close();
    settle();
  }
  for (auto* b : tree().uiSearch->findChildren<QToolButton*>())
    EXPECT_FALSE(accessibleName(b).isEmpty()) << "a button in the search field has no name";
}

// F2, Delete, Escape and Ctrl+C act on the tree as the menu and the editor do.
TEST_F(Accessibility, TreeKeysRenameTrashClearAndCopy) {
  makeVault();
  startWithVault();
  open(agePath);
  settle();

  // Ctrl+C on the open file's row copies its first line.
  tree().uiTree->setFocus();
  QTest::keyClick(tree().uiTree, Qt::Key_C, Qt::ControlModifier);
  settle();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "mail-password");

  // Escape in the search field clears it.
  tree().uiSearch->setFocus();
  QTest::keyClicks(tree().uiSearch, "mail");
  QTest::keyClick(tree().uiSearch, Qt::Key_Escape);
  EXPECT_TRUE(tree().uiSearch->text().isEmpty());

  // F2 renames the current row through the rename dialog.
  click(vault / "readme.txt");
  settle();
  tree().uiTree->setFocus();
  QTest::keyClick(tree().uiTree, Qt::Key_F2);
  QDialog* rename = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle() == "Rename") rename = d;
    return rename != nullptr;
  }));
  auto* renameEdit = rename->findChild<QLineEdit*>();
  ASSERT_NE(renameEdit, nullptr);
  renameEdit->setText("renamed.txt");
  rename->accept();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(vault / "renamed.txt"); }));
  settle();

  // Delete moves the current row to the trash, after asking.
  activate();
  ASSERT_TRUE(WaitFor([&] { return findRow((vault / "renamed.txt").string()).isValid(); }));
  click(vault / "renamed.txt");
  settle();
  tree().uiTree->setFocus();
  QTest::keyClick(tree().uiTree, Qt::Key_Delete);
  auto asked = AnswerDialog(QMessageBox::Yes);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->title, "Delete");
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(vault / "renamed.txt"); }));
}

// At the start-up size nothing in the three panes is cut; squeezed, labels elide with a tooltip.
TEST_F(Accessibility, LabelsReadWholeAtStartSizeAndElideWhenSqueezed) {
  makeVault();
  WriteFile(vault / "recipients" / "alice.txt", NewContactRecipient() + "\n");
  startWithVault();
  open(agePath);
  settle();
  ASSERT_EQ(shell->Window()->size(), QSize(1200, 800));
  const auto elided = [&] {
    QStringList cut;
    for (auto* l : shell->Window()->findChildren<ui::ElidedLabel*>())
      if (l->isVisible() && l->isElided()) cut << l->text();
    for (auto* c : shell->Window()->findChildren<ui::ElidedCheckBox*>())
      if (c->isVisible() && c->isElided()) cut << c->text();
    return cut;
  };
  EXPECT_TRUE(elided().isEmpty()) << elided().join(" | ").toStdString();
  for (auto* l : shell->Window()->findChildren<QLabel*>()) {
    if (!l->isVisible() || l->wordWrap() || l->text().isEmpty() || qobject_cast<ui::ElidedLabel*>(l)) continue;
    EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->contentsRect().width())
        << "cut: " << l->text().toStdString();
  }

  // Squeeze the recipient pane: its lines elide, and the tooltip holds the whole text.
  auto* split = list().UIObject->parentWidget();
  while (split && !qobject_cast<QSplitter*>(split)) split = split->parentWidget();
  ASSERT_NE(split, nullptr);
  auto* s = static_cast<QSplitter*>(split);
  const QList<int> sizes = s->sizes();
  s->setSizes({sizes.value(0) + sizes.value(1) - 120, 120});
  settle();
  QTest::qWait(50);
  bool sawCut = false;
  for (auto* l : list().UIObject->findChildren<ui::ElidedLabel*>()) {
    if (!l->isVisible() || !l->isElided()) continue;
    sawCut = true;
    l->repaint();
    EXPECT_EQ(l->toolTip(), l->text());
  }
  EXPECT_TRUE(sawCut);
}

}  // namespace
