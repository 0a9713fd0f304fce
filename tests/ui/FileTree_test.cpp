// SPDX-License-Identifier: GPL-3.0-or-later
// The vault tree panel driven as a user would: load, read rows, search, click, menus, dialogs.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>
#include <QTreeView>
#include <future>
#include <sys/stat.h>

#include "FileTree.h"
#include "FileTreeDelegate.h"
#include "FileTreeModel.h"
#include "RoleIcon.h"
#include "TestSupport.h"
#include "Theme.h"
#include "VaultWatcher.h"
#include <QScrollBar>
#include <fstream>
#include <functional>

namespace keyfern::ui {
namespace {

using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

// Exposes the delegate's option set-up, to see the icon a row is drawn with.
struct DelegateProbe : FileTreeDelegate {
  using FileTreeDelegate::initStyleOption;
};

class FileTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewFileTree(nullptr);
    ASSERT_TRUE(r.ok());
    tree = std::move(r.value);
    tree->UIObject->resize(420, 900);
    tree->UIObject->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tree->UIObject));
    tree->OnFileClick = [this](const std::string& p) {
      fileClicks.push_back(p);
      return clickErr;
    };
    tree->OnDirClick = [this](const std::string& p) {
      dirClicks.push_back(p);
      return clickErr;
    };
    tree->AfterDirectoryLoad = [this](const std::string& p) {
      loads.push_back(p);
      return Error::New("ignored");
    };
    tree->OnPathChanged = [this](const std::string& o, const std::string& n) { pathChanges.emplace_back(o, n); };
    root = vault.string();
  }

  void TearDown() override {
    for (int i = 0; i < 10; ++i) {
      if (QWidget* p = QApplication::activePopupWidget()) p->close();
      else if (QWidget* m = QApplication::activeModalWidget()) m->close();
      else break;
      QCoreApplication::processEvents();
    }
    tree.reset();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
  }

  void makeVault() {
    WriteFile(vault / "web" / "mail.pq", "x");
    WriteFile(vault / "web" / "shop.gpg", "x");
    WriteFile(vault / "bank" / "Pin.PQ", "x");
    WriteFile(vault / "bank" / "cards" / "visa.txt", "x");
    WriteFile(vault / "recipients" / "bob.txt", "x");
    WriteFile(vault / "todo.txt", "x");
    WriteFile(vault / ".hidden", "x");
    fs::create_directories(vault / "pqstuff");
  }

  void waitLoaded() { ASSERT_TRUE(QTest::qWaitFor([&] { return !tree->IsLoading(); }, 10000)); }
  void load(const std::string& dir) {
    tree->LoadDirectory(dir);
    waitLoaded();
  }

  std::string rel(const QModelIndex& i) const {
    const std::string p = i.data(FileTreeModel::PathRole).toString().toStdString();
    return p.size() > tree->path.size() ? p.substr(tree->path.size() + 1) : p;
  }

  // The rows a user sees: relative paths, "/" after folders, "+" after open ones.
  std::vector<std::string> shown(const QModelIndex& parent = {}) const {
    std::vector<std::string> out;
    const QAbstractItemModel* m = tree->uiTree->model();
    for (int r = 0; r < m->rowCount(parent); ++r) {
      const QModelIndex i = m->index(r, 0, parent);
      const bool branch = i.data(FileTreeModel::BranchRole).toBool();
      const bool open = tree->uiTree->isExpanded(i);
      out.push_back(rel(i) + (branch ? "/" : "") + (open ? "+" : ""));
      if (open) {
        for (auto& s : shown(i)) out.push_back(s);
      }
    }
    return out;
  }

  QModelIndex find(const std::string& relPath, const QModelIndex& parent = {}) const {
    const QAbstractItemModel* m = tree->uiTree->model();
    for (int r = 0; r < m->rowCount(parent); ++r) {
      const QModelIndex i = m->index(r, 0, parent);
      if (rel(i) == relPath) return i;
      if (QModelIndex f = find(relPath, i); f.isValid()) return f;
    }
    return {};
  }

  QPoint rowPos(const std::string& relPath) {
    QModelIndex i = find(relPath);
    EXPECT_TRUE(i.isValid()) << relPath;
    for (QModelIndex p = i.parent(); p.isValid(); p = p.parent()) tree->uiTree->expand(p);
    tree->uiTree->scrollTo(i);
    return tree->uiTree->visualRect(i).center();
  }
  void click(const std::string& relPath) {
    QTest::mouseClick(tree->uiTree->viewport(), Qt::LeftButton, {}, rowPos(relPath));
  }
  std::vector<std::string> selected() const {
    std::vector<std::string> out;
    for (const QModelIndex& i : tree->uiTree->selectionModel()->selectedIndexes()) out.push_back(rel(i));
    return out;
  }

  static QWidget* modal() {
    (void)QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 3000);
    return QApplication::activeModalWidget();
  }
  static QMessageBox* messageBox() { return qobject_cast<QMessageBox*>(modal()); }
  // Closes the message box after checking its title and text.
  static void expectMessage(const QString& title, const QString& text) {
    QMessageBox* box = messageBox();
    ASSERT_NE(box, nullptr) << "no dialog for " << text.toStdString();
    EXPECT_EQ(box->windowTitle(), title);
    EXPECT_EQ(box->text(), text);
    box->close();
    QCoreApplication::processEvents();
  }
  static void answer(QMessageBox::StandardButton b) {
    QMessageBox* box = messageBox();
    ASSERT_NE(box, nullptr);
    box->button(b)->click();
    QCoreApplication::processEvents();
  }
  // Fills the one-field form and presses the button with this caption.
  static void fillForm(const QString& title, const QString& text, const QString& press, QString* prefill = nullptr) {
    auto* d = qobject_cast<QDialog*>(modal());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), title);
    auto* entry = d->findChild<QLineEdit*>();
    ASSERT_NE(entry, nullptr);
    if (prefill) *prefill = entry->text();
    entry->setText(text);
    for (auto* b : d->findChildren<QPushButton*>()) {
      if (b->text() == press) {
        b->click();
        QCoreApplication::processEvents();
        return;
      }
    }
    ADD_FAILURE() << "no button " << press.toStdString();
  }
  static void chooseFolder(const std::string& dir) {
    auto* d = qobject_cast<QFileDialog*>(modal());
    ASSERT_NE(d, nullptr);
    // Typed into the dialog's name field, as a user would.
    auto* name = d->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromStdString(dir));
    static_cast<QDialog*>(d)->accept();  // QFileDialog's own checks run
    QCoreApplication::processEvents();
  }
  std::vector<std::string> menuItems(const std::string& relPath, bool branch) {
    std::unique_ptr<QMenu> m(tree->buildContextMenu(root + "/" + relPath, branch));
    std::vector<std::string> out;
    for (QAction* a : m->actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    return out;
  }
  void trigger(const std::string& relPath, bool branch, const QString& item) {
    QMenu* m = tree->buildContextMenu(root + "/" + relPath, branch);
    for (QAction* a : m->actions()) {
      if (a->text() == item) a->trigger();
    }
    delete m;
    QCoreApplication::processEvents();
  }

  TempDir tmp;
  fs::path vault = tmp / "vault";
  std::string root;
  std::unique_ptr<FileTree> tree;
  Error clickErr;
  std::vector<std::string> fileClicks, dirClicks, loads;
  std::vector<std::pair<std::string, std::string>> pathChanges;
};

// ---- loading and rows ----

TEST_F(FileTreeTest, LoadShowsSortedTopLevelAndReportsTheRoot) {
  makeVault();
  load(root + "/");
  EXPECT_EQ(tree->path, root);
  EXPECT_EQ(shown(), (std::vector<std::string>{"recipients/", "bank/", "pqstuff/", "web/", "todo.txt"}));
  EXPECT_EQ(loads, std::vector<std::string>{root});
  tree->uiTree->expand(find("bank"));
  tree->uiTree->expand(find("pqstuff"));
  EXPECT_EQ(shown(), (std::vector<std::string>{"recipients/", "bank/+", "bank/cards/", "bank/Pin.PQ", "pqstuff/+",
                                               "web/", "todo.txt"}));
}

TEST_F(FileTreeTest, NoVaultAndEmptyVaultShowNothing) {
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(tree->LoadDirectory("").ok(), true);
  EXPECT_FALSE(tree->IsLoading());
  fs::create_directories(vault);
  load(root);
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(loads.size(), 1u);
}

TEST_F(FileTreeTest, RowsCarryIconRoleAndThemeTint) {
  makeVault();
  WriteFile(vault / ".trash" / "old.20240101_000000.pq", "x");
  load(root);
  struct Row {
    const char* path;
    const char* icon;
    const char* tint;
  } rows[] = {{".trash", "delete", "systemAction"}, {"recipients", "account", "systemAction"},
              {"bank", "folder", ""},               {"web/mail.pq", "file", "success"},
              {"web/shop.gpg", "file", "warning"},  {"recipients/bob.txt", "fileText", ""},
              {"todo.txt", "file", "warning"},      {".trash/old.20240101_000000.pq", "history", ""}};
  DelegateProbe probe;
  for (const Row& r : rows) {
    const QModelIndex i = find(r.path);
    ASSERT_TRUE(i.isValid()) << r.path;
    EXPECT_EQ(i.data(FileTreeModel::IconRoleRole).toString(), r.icon) << r.path;
    EXPECT_EQ(i.data(FileTreeModel::TintRoleRole).toString(), r.tint) << r.path;
    EXPECT_EQ(i.data(Qt::DisplayRole).toString().toStdString(), fs::path(r.path).filename().string());
    QStyleOptionViewItem opt;
    opt.decorationSize = QSize(16, 16);
    probe.initStyleOption(&opt, i);
    ASSERT_FALSE(opt.icon.isNull()) << r.path;
    if (*r.tint) {
      // Every drawn pixel of a tinted icon is the theme's colour for the role.
      const QImage img = opt.icon.pixmap(QSize(16, 16), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
      const QColor want = ThemeColor(r.tint);
      int opaque = 0;
      for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
          const QColor c = img.pixelColor(x, y);
          if (c.alpha() < 255) continue;
          ++opaque;
          EXPECT_EQ(c.rgb(), want.rgb()) << r.path;
        }
      }
      EXPECT_GT(opaque, 0) << r.path;
    }
  }
}

TEST(FileTreeIcons, EveryRoleResolvesToAVisibleIcon) {
  for (const char* role : {"file", "fileText", "folder", "folderOpen", "account", "delete", "history", "viewRefresh",
                           "search", "cancel"}) {
    const QIcon icon = RoleIcon(role);
    EXPECT_FALSE(icon.isNull()) << role;
    EXPECT_FALSE(icon.pixmap(16, 16).isNull()) << role;
  }
}

TEST_F(FileTreeTest, HeaderSearchAndOverlayAsLaidOut) {
  EXPECT_EQ(tree->openBtn->text(), "Open");
  EXPECT_FALSE(tree->openBtn->icon().isNull());
  EXPECT_EQ(tree->refreshBtn->toolTip(), "Reload vault");
  EXPECT_EQ(tree->refreshBtn->accessibleName(), "Reload vault");
  EXPECT_FALSE(tree->refreshBtn->icon().isNull());
  ASSERT_NE(tree->clearBtn, nullptr);
  EXPECT_EQ(tree->clearBtn->toolTip(), "Clear search");
  EXPECT_EQ(tree->clearBtn->accessibleName(), "Clear search");
  EXPECT_EQ(tree->uiSearch->placeholderText(), "Search passwords...");
  bool title = false;
  for (auto* l : tree->UIObject->findChildren<QLabel*>()) title |= l->text() == "Vault Browser" && l->font().bold();
  EXPECT_TRUE(title);
  EXPECT_FALSE(tree->uiOverlay->isVisible());
  // Ctrl+F puts the cursor in the search field.
  tree->UIObject->activateWindow();
  QTest::keyClick(tree->uiTree, Qt::Key_F, Qt::ControlModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return tree->uiSearch->hasFocus(); }, 1000));
}

// ---- search ----

TEST_F(FileTreeTest, SearchShowsMatchesWithTheirFoldersOpen) {
  makeVault();
  load(root);
  QTest::keyClicks(tree->uiSearch, "PQ");
  EXPECT_EQ(shown(), (std::vector<std::string>{"bank/+", "bank/Pin.PQ", "pqstuff/+", "web/+", "web/mail.pq"}));
  tree->uiSearch->clear();
  QTest::keyClicks(tree->uiSearch, "cards");  // a folder alone: shown without its contents
  EXPECT_EQ(shown(), (std::vector<std::string>{"bank/+", "bank/cards/+"}));
}

TEST_F(FileTreeTest, ClearButtonClosesAllButTypingBackKeepsBranchesOpen) {
  makeVault();
  load(root);
  QTest::keyClicks(tree->uiSearch, "pq");
  tree->clearBtn->click();
  EXPECT_EQ(tree->uiSearch->text(), "");
  EXPECT_EQ(shown(), (std::vector<std::string>{"recipients/", "bank/", "pqstuff/", "web/", "todo.txt"}));

  QTest::keyClicks(tree->uiSearch, "visa");
  QTest::keyClick(tree->uiSearch, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(tree->uiSearch, Qt::Key_Backspace);
  EXPECT_EQ(shown(), (std::vector<std::string>{"recipients/", "bank/+", "bank/cards/+", "bank/cards/visa.txt",
                                               "bank/Pin.PQ", "pqstuff/", "web/", "todo.txt"}));
}

TEST_F(FileTreeTest, ReloadKeepsTheSearchAndTheOpenBranches) {
  makeVault();
  load(root);
  tree->uiTree->expand(find("web"));
  WriteFile(vault / "web" / "new.pq", "x");
  tree->refreshBtn->click();
  waitLoaded();
  EXPECT_EQ(shown(), (std::vector<std::string>{"recipients/", "bank/", "pqstuff/", "web/+", "web/mail.pq", "web/new.pq",
                                               "web/shop.gpg", "todo.txt"}));
  QTest::keyClicks(tree->uiSearch, "new");
  WriteFile(vault / "bank" / "newer.pq", "x");
  tree->ReloadDirectory();
  waitLoaded();
  EXPECT_EQ(shown(), (std::vector<std::string>{"bank/+", "bank/newer.pq", "web/+", "web/new.pq"}));
}

// ---- selection ----

TEST_F(FileTreeTest, ClickRunsTheFileOrFolderCallback) {
  makeVault();
  load(root);
  click("web/mail.pq");
  EXPECT_EQ(fileClicks, std::vector<std::string>{root + "/web/mail.pq"});
  click("bank");
  EXPECT_EQ(dirClicks, std::vector<std::string>{root + "/bank"});
  EXPECT_EQ(selected(), std::vector<std::string>{"bank"});
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(FileTreeTest, CallbackErrorIsShownAndTheRowCanBeClickedAgain) {
  makeVault();
  load(root);
  clickErr = Error::New("cannot open this");
  click("bank");
  expectMessage("Error", "cannot open this");
  EXPECT_TRUE(selected().empty());
  clickErr = Error();
  click("bank");
  EXPECT_EQ(dirClicks.size(), 2u);
  EXPECT_EQ(selected(), std::vector<std::string>{"bank"});
}

TEST_F(FileTreeTest, VanishedEntryIsReportedWithoutCallingTheShell) {
  makeVault();
  load(root);
  fs::remove(vault / "todo.txt");
  click("todo.txt");
  expectMessage("Error", QString::fromStdString("stat " + root + "/todo.txt: no such file or directory"));
  EXPECT_TRUE(fileClicks.empty());
  EXPECT_TRUE(selected().empty());
}

TEST_F(FileTreeTest, DisabledTreeIgnoresEveryInteractionUnderItsOverlay) {
  makeVault();
  load(root);
  tree->Disable();
  EXPECT_TRUE(tree->uiOverlay->isVisible());
  auto* label = tree->uiOverlay->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "File changed.\nYou need to save it first.");
  EXPECT_EQ(tree->uiOverlay->geometry(), tree->UIObject->rect());

  click("todo.txt");
  EXPECT_TRUE(fileClicks.empty());
  EXPECT_TRUE(selected().empty());
  // A click where the row is lands on the overlay, not on the tree.
  const QPoint at = tree->uiTree->viewport()->mapTo(tree->UIObject, rowPos("todo.txt"));
  EXPECT_EQ(tree->UIObject->childAt(at)->window(), tree->UIObject);
  EXPECT_TRUE(tree->uiOverlay->isAncestorOf(tree->UIObject->childAt(at)) || tree->UIObject->childAt(at) == tree->uiOverlay);

  emit tree->uiTree->customContextMenuRequested(rowPos("todo.txt"));
  QCoreApplication::processEvents();
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_FALSE(tree->uiSearch->isEnabled());
  EXPECT_FALSE(tree->openBtn->isEnabled());
  EXPECT_FALSE(tree->refreshBtn->isEnabled());
  EXPECT_FALSE(tree->clearBtn->isEnabled());

  tree->Enable();
  EXPECT_FALSE(tree->uiOverlay->isVisible());
  EXPECT_TRUE(tree->uiSearch->isEnabled());
  click("todo.txt");
  EXPECT_EQ(fileClicks.size(), 1u);
}

// ---- loads ----

// Holds the only worker of the pool until released, so a load stays pending.
struct PoolBlock {
  std::promise<void> go;
  int oldMax = QThreadPool::globalInstance()->maxThreadCount();
  PoolBlock() {
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    auto f = go.get_future().share();
    QThreadPool::globalInstance()->start([f] { f.wait(); });
  }
  void release() {
    go.set_value();
    QThreadPool::globalInstance()->waitForDone();
    QThreadPool::globalInstance()->setMaxThreadCount(oldMax);
  }
};

TEST_F(FileTreeTest, ClicksDuringALoadAreRefused) {
  makeVault();
  load(root);
  PoolBlock block;
  tree->ReloadDirectory();
  EXPECT_TRUE(tree->IsLoading());
  click("todo.txt");
  EXPECT_TRUE(fileClicks.empty());
  EXPECT_TRUE(selected().empty());
  block.release();
  waitLoaded();
  click("todo.txt");
  EXPECT_EQ(fileClicks.size(), 1u);
}

TEST_F(FileTreeTest, OnlyTheNewestOfTwoQuickLoadsIsApplied) {
  WriteFile(tmp / "a" / "from-a.pq", "x");
  WriteFile(tmp / "b" / "from-b.pq", "x");
  PoolBlock block;
  tree->LoadDirectory((tmp / "a").string());
  tree->LoadDirectory((tmp / "b").string());
  block.release();
  waitLoaded();
  QTest::qWait(50);
  EXPECT_EQ(loads, std::vector<std::string>{(tmp / "b").string()});
  EXPECT_EQ(shown(), std::vector<std::string>{"from-b.pq"});
}

TEST_F(FileTreeTest, FailedReloadKeepsTheOldTreeAndReportsTheError) {
  makeVault();
  load(root);
  const auto before = shown();
  fs::rename(vault, tmp / "moved");
  tree->ReloadDirectory();
  waitLoaded();
  expectMessage("Error", QString::fromStdString("lstat " + root + ": no such file or directory"));
  EXPECT_EQ(shown(), before);
  EXPECT_EQ(loads.size(), 1u);
}

TEST_F(FileTreeTest, OpenButtonLoadsTheChosenFolder) {
  WriteFile(tmp / "other" / "x.pq", "x");
  tree->openBtn->click();
  chooseFolder((tmp / "other").string());
  waitLoaded();
  EXPECT_EQ(tree->path, (tmp / "other").string());
  EXPECT_EQ(shown(), std::vector<std::string>{"x.pq"});
}

// ---- context menu ----

TEST_F(FileTreeTest, MenuItemsDependOnTheKindOfNode) {
  makeVault();
  WriteFile(vault / ".trash" / "old.20240101_000000.pq", "x");
  fs::create_directories(vault / ".trash" / "dir.20240101_000000");
  load(root);
  using V = std::vector<std::string>;
  const V folder = {"New Secret", "New Folder", "Rename", "Move to Folder...", "-", "Move to Trash"};
  EXPECT_EQ(menuItems("bank", true), folder);
  EXPECT_EQ(menuItems("recipients", true), folder);
  EXPECT_EQ(menuItems("todo.txt", false), (V{"Rename", "Move to Folder...", "-", "Move to Trash"}));
  EXPECT_EQ(menuItems(".trash", true), (V{"Empty Trash", "-"}));
  EXPECT_EQ(menuItems(".trash/old.20240101_000000.pq", false), (V{"Restore Original", "-", "Permanent Delete"}));
  EXPECT_EQ(menuItems(".trash/dir.20240101_000000", true), V{});
}

TEST_F(FileTreeTest, RightClickPopsUpTheRowsMenu) {
  makeVault();
  load(root);
  const QPoint at = rowPos("todo.txt");
  QContextMenuEvent ev(QContextMenuEvent::Mouse, at, tree->uiTree->viewport()->mapToGlobal(at));
  QCoreApplication::sendEvent(tree->uiTree->viewport(), &ev);
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 2000));
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(menu, nullptr);
  std::vector<std::string> items;
  for (QAction* a : menu->actions()) items.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  EXPECT_EQ(items, (std::vector<std::string>{"Rename", "Move to Folder...", "-", "Move to Trash"}));
  for (QAction* a : menu->actions()) {
    if (a->text() == "Rename") a->trigger();
  }
  menu->close();
  QString prefill;
  fillForm("Rename", "renamed.txt", "Rename", &prefill);
  EXPECT_EQ(prefill, "todo.txt");
  waitLoaded();
  EXPECT_TRUE(fs::exists(vault / "renamed.txt"));
}

// An empty vault shows no rows; a right click on the empty area offers the root's New
// Secret and New Folder, and nothing that would rename, move or trash the root.
TEST_F(FileTreeTest, RightClickOnTheEmptyAreaOffersTheRootsNewItems) {
  fs::create_directories(vault);
  load(root);
  const QPoint at(20, tree->uiTree->viewport()->height() - 20);
  ASSERT_FALSE(tree->uiTree->indexAt(at).isValid());
  QContextMenuEvent ev(QContextMenuEvent::Mouse, at, tree->uiTree->viewport()->mapToGlobal(at));
  QCoreApplication::sendEvent(tree->uiTree->viewport(), &ev);
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 2000));
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(menu, nullptr);
  std::vector<std::string> items;
  for (QAction* a : menu->actions()) items.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  EXPECT_EQ(items, (std::vector<std::string>{"New Secret", "New Folder"}));
  for (QAction* a : menu->actions()) {
    if (a->text() == "New Secret") a->trigger();
  }
  menu->close();
  EXPECT_EQ(dirClicks, std::vector<std::string>{root});

  // Without a vault the empty area offers nothing.
  tree->path.clear();
  QContextMenuEvent again(QContextMenuEvent::Mouse, at, tree->uiTree->viewport()->mapToGlobal(at));
  QCoreApplication::sendEvent(tree->uiTree->viewport(), &again);
  QCoreApplication::processEvents();
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(FileTreeTest, NewSecretAsksTheShellForThatFolder) {
  makeVault();
  load(root);
  clickErr = Error::New("not shown");
  trigger("bank", true, "New Secret");
  EXPECT_EQ(dirClicks, std::vector<std::string>{root + "/bank"});
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(FileTreeTest, NewFolderCreatesNestedOwnerOnlyFolders) {
  makeVault();
  load(root);
  trigger("bank", true, "New Folder");
  auto* d = qobject_cast<QDialog*>(modal());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->findChild<QLineEdit*>()->placeholderText(), "folder name");
  fillForm("New Folder", "deep/er", "Create");
  waitLoaded();
  for (const fs::path& p : {vault / "bank" / "deep", vault / "bank" / "deep" / "er"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  tree->uiTree->expand(find("bank"));
  EXPECT_TRUE(find("bank/deep").isValid());
  EXPECT_EQ(loads.size(), 2u);

  // An empty name and Cancel change nothing and say nothing.
  trigger("bank", true, "New Folder");
  fillForm("New Folder", "", "Create");
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  trigger("bank", true, "New Folder");
  fillForm("New Folder", "never", "Cancel");
  EXPECT_FALSE(fs::exists(vault / "bank" / "never"));
  QTest::qWait(50);
  EXPECT_EQ(loads.size(), 2u);
}

TEST_F(FileTreeTest, RenameFollowsThePathButNeverReplaces) {
  makeVault();
  load(root);
  trigger("web/mail.pq", false, "Rename");
  fillForm("Rename", "post.pq", "Rename");
  waitLoaded();
  EXPECT_TRUE(fs::exists(vault / "web" / "post.pq"));
  EXPECT_FALSE(fs::exists(vault / "web" / "mail.pq"));
  ASSERT_EQ(pathChanges.size(), 1u);
  EXPECT_EQ(pathChanges[0], std::make_pair(root + "/web/mail.pq", root + "/web/post.pq"));
  EXPECT_TRUE(find("web/post.pq").isValid());

  WriteFile(vault / "web" / "shop.gpg", "keep me");
  trigger("web/post.pq", false, "Rename");
  fillForm("Rename", "shop.gpg", "Rename");
  expectMessage("Error", "an entry named 'shop.gpg' already exists");
  EXPECT_EQ(test::ReadText(vault / "web" / "shop.gpg"), "keep me");
  EXPECT_TRUE(fs::exists(vault / "web" / "post.pq"));

  trigger("bank", true, "Rename");  // a folder onto an existing empty folder is refused too
  fillForm("Rename", "pqstuff", "Rename");
  expectMessage("Error", "an entry named 'pqstuff' already exists");
  EXPECT_TRUE(fs::exists(vault / "bank" / "Pin.PQ"));

  trigger("todo.txt", false, "Rename");
  fillForm("Rename", "", "Rename");
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(pathChanges.size(), 1u);
}

TEST_F(FileTreeTest, MoveToFolderMovesButNeverReplaces) {
  makeVault();
  load(root);
  trigger("todo.txt", false, "Move to Folder...");
  auto* d = qobject_cast<QFileDialog*>(modal());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->directory().absolutePath().toStdString(), root);
  chooseFolder(root + "/bank");
  waitLoaded();
  EXPECT_TRUE(fs::exists(vault / "bank" / "todo.txt"));
  ASSERT_EQ(pathChanges.size(), 1u);
  EXPECT_EQ(pathChanges[0], std::make_pair(root + "/todo.txt", root + "/bank/todo.txt"));

  WriteFile(vault / "web" / "todo.txt", "other");
  trigger("bank/todo.txt", false, "Move to Folder...");
  chooseFolder(root + "/web");
  expectMessage("Error", "an entry named 'todo.txt' already exists");
  EXPECT_EQ(test::ReadText(vault / "web" / "todo.txt"), "other");
  EXPECT_TRUE(fs::exists(vault / "bank" / "todo.txt"));
  EXPECT_EQ(pathChanges.size(), 1u);
}

TEST_F(FileTreeTest, TrashRestoreAndPermanentDelete) {
  makeVault();
  load(root);
  trigger("web/mail.pq", false, "Move to Trash");
  {
    QMessageBox* box = messageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Delete");
    EXPECT_EQ(box->text(), "Move 'mail.pq' to the vault trash?");
  }
  answer(QMessageBox::Yes);
  waitLoaded();
  EXPECT_FALSE(fs::exists(vault / "web" / "mail.pq"));
  ASSERT_EQ(pathChanges.size(), 1u);
  EXPECT_EQ(pathChanges[0], std::make_pair(root + "/web/mail.pq", std::string()));
  const QModelIndex trash = find(".trash");
  ASSERT_TRUE(trash.isValid());
  ASSERT_EQ(tree->uiTree->model()->rowCount(trash), 1);  // the sidecar is not shown
  const std::string trashed = rel(tree->uiTree->model()->index(0, 0, trash));

  trigger(trashed, false, "Restore Original");
  expectMessage("Restored", "The file has been returned to its original folder.");
  waitLoaded();
  EXPECT_TRUE(fs::exists(vault / "web" / "mail.pq"));
  EXPECT_FALSE(fs::exists(vault / trashed));

  // Declining changes nothing.
  trigger("web/mail.pq", false, "Move to Trash");
  answer(QMessageBox::No);
  EXPECT_TRUE(fs::exists(vault / "web" / "mail.pq"));

  trigger("web/mail.pq", false, "Move to Trash");
  answer(QMessageBox::Yes);
  waitLoaded();
  const std::string again = rel(tree->uiTree->model()->index(0, 0, find(".trash")));
  pathChanges.clear();
  trigger(again, false, "Permanent Delete");
  {
    QMessageBox* box = messageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Permanent Delete");
    EXPECT_EQ(box->text(), QString::fromStdString("PERMANENTLY delete '" + fs::path(again).filename().string() +
                                                  "' from trash? This cannot be undone."));
  }
  answer(QMessageBox::Yes);
  waitLoaded();
  EXPECT_FALSE(fs::exists(vault / again));
  EXPECT_FALSE(fs::exists(vault / (again + ".json")));
  ASSERT_EQ(pathChanges.size(), 1u);
  EXPECT_EQ(pathChanges[0], std::make_pair(root + "/" + again, std::string()));
}

TEST_F(FileTreeTest, RestoreFailureIsReportedAndNothingMoves) {
  WriteFile(vault / ".trash" / "lost.20240101_000000.pq", "x");  // no sidecar
  load(root);
  trigger(".trash/lost.20240101_000000.pq", false, "Restore Original");
  QMessageBox* box = messageBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), "Error");
  EXPECT_TRUE(box->text().startsWith("trash sidecar not found: ")) << box->text().toStdString();
  box->close();
  EXPECT_TRUE(fs::exists(vault / ".trash" / "lost.20240101_000000.pq"));
}

TEST_F(FileTreeTest, EmptyTrashRemovesItemsAndSidecars) {
  makeVault();
  WriteFile(vault / ".trash" / "a.20240101_000000.pq", "x");
  WriteFile(vault / ".trash" / "a.20240101_000000.pq.json", "{}");
  WriteFile(vault / ".trash" / "dir.20240101_000000" / "b.pq", "x");
  load(root);
  trigger(".trash", true, "Empty Trash");
  QMessageBox* box = messageBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), "Empty Trash");
  EXPECT_EQ(box->text(),
            "Are you sure you want to permanently delete ALL items in the trash? This action cannot be undone.");
  EXPECT_EQ(GetImportance(box->button(QMessageBox::Yes)), Importance::Danger);
  answer(QMessageBox::Yes);
  expectMessage("Success", "Trash emptied.");
  waitLoaded();
  EXPECT_TRUE(fs::is_empty(vault / ".trash"));
  EXPECT_EQ(tree->uiTree->model()->rowCount(find(".trash")), 0);
}

// ---- following the disk ----

// Other programs (a sync tool, git, a second window) change the vault: the tree follows
// within about a second and keeps what the user had open, selected, scrolled and searched.
TEST_F(FileTreeTest, ChangesByOtherProgramsShowKeepingTheView) {
  makeVault();
  for (int i = 0; i < 120; ++i) WriteFile(vault / "many" / ("site-" + std::to_string(1000 + i) + ".pq"), "x");
  load(root);
  ASSERT_TRUE(tree->IsWatching());
  tree->uiTree->expand(find("many"));
  tree->uiTree->expand(find("web"));
  click("web/mail.pq");
  tree->uiTree->verticalScrollBar()->setValue(40);
  const int scroll = tree->uiTree->verticalScrollBar()->value();
  ASSERT_GT(scroll, 0);
  const std::size_t loadsBefore = loads.size();

  WriteFile(vault / "web" / "new.pq", "x");
  fs::remove(vault / "todo.txt");
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("web/new.pq").isValid() && !find("todo.txt").isValid(); }, 5000));
  waitLoaded();
  EXPECT_GT(loads.size(), loadsBefore);
  EXPECT_TRUE(tree->uiTree->isExpanded(find("many")));
  EXPECT_TRUE(tree->uiTree->isExpanded(find("web")));
  EXPECT_EQ(selected(), std::vector<std::string>{"web/mail.pq"});
  EXPECT_EQ(tree->uiTree->verticalScrollBar()->value(), scroll);
  EXPECT_EQ(fileClicks.size(), 1u) << "keeping the selection does not open the file again";
  const std::size_t settled = loads.size();
  QTest::qWait(4 * FolderWatcher::kDelayMs);
  EXPECT_EQ(loads.size(), settled) << "a load by itself sets off no further load";

  // A folder made outside is watched from the next load on; the search stays applied.
  QTest::keyClicks(tree->uiSearch, "fresh");
  fs::create_directories(vault / "later");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (std::int32_t id = 0; id < tree->allData().size(); ++id)
          if (tree->allData().node(id).path == root + "/later") return true;
        return false;
      },
      5000));
  waitLoaded();
  WriteFile(vault / "later" / "fresh.pq", "x");
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("later/fresh.pq").isValid(); }, 5000));
  EXPECT_EQ(tree->uiSearch->text(), "fresh");
  EXPECT_EQ(shown(), (std::vector<std::string>{"later/+", "later/fresh.pq"}));
}

// A temporary file appearing is most likely a write going on (a save, an upgrade on a
// worker, another program): the reload it sets off neither shows it nor removes it. The
// user's reload, or the next start, removes what an interrupted write left.
TEST_F(FileTreeTest, ReloadsSetOffByChangesLeaveTemporaryFilesAlone) {
  makeVault();
  load(root);
  ASSERT_TRUE(tree->IsWatching());
  const fs::path tmp = vault / "web" / "mail.pq.tmp.12345";
  WriteFile(tmp, "half");
  WriteFile(vault / "web" / "beside.pq", "x");
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("web/beside.pq").isValid(); }, 5000));
  waitLoaded();
  EXPECT_FALSE(find("web/mail.pq.tmp.12345").isValid());
  EXPECT_TRUE(fs::exists(tmp));

  tree->ReloadDirectory();
  waitLoaded();
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(FileTreeTest, AVaultBeyondTheWatchBudgetReloadsWhenTheWindowIsActivated) {
  makeVault();
  QWidget window;
  auto r = NewFileTree(&window);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<FileTree> big = std::move(r.value);
  FolderWatcher::SetBudgetForTesting(2);  // the vault has more folders than that
  big->LoadDirectory(root);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !big->IsLoading(); }, 10000));
  FolderWatcher::SetBudgetForTesting(0);
  EXPECT_FALSE(big->IsWatching());

  auto has = [&](const std::string& p) {
    for (std::int32_t id = 0; id < big->allData().size(); ++id)
      if (big->allData().node(id).path == p) return true;
    return false;
  };
  WriteFile(vault / "web" / "outside.pq", "x");
  QTest::qWait(3 * FolderWatcher::kDelayMs);
  EXPECT_FALSE(has(root + "/web/outside.pq"));
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(&window, &activate);
  ASSERT_TRUE(QTest::qWaitFor([&] { return has(root + "/web/outside.pq"); }, 5000));
  big.reset();
  QThreadPool::globalInstance()->waitForDone();
}

// The open secret: an edit in place or a replacement by rename is reported once; a write
// this program noted itself is not.
TEST(OpenFileWatch, ReportsChangesByOthersOnce) {
  TempDir tmp;
  const fs::path file = tmp / "note.pq";
  WriteFile(file, "one");
  OpenFileWatch watch;
  std::vector<std::string> reports;
  watch.OnChangedOutside = [&](const std::string& p) { reports.push_back(p); };
  watch.Track(file.string());
  auto settle = [] { QTest::qWait(4 * FolderWatcher::kDelayMs); };

  struct Step {
    const char* label;
    std::function<void()> change;
    std::size_t reportsAfter;
  } steps[] = {
      {"edit in place", [&] { std::ofstream(file, std::ios::app) << "more"; }, 1},
      {"replaced by rename", [&] {
         WriteFile(tmp / "new.tmp", "two");
         fs::rename(tmp / "new.tmp", file);
       }, 2},
      {"our own write, noted", [&] {
         WriteFile(tmp / "own.tmp", "three");
         fs::rename(tmp / "own.tmp", file);
         watch.Track(file.string());
       }, 2},
      {"another file in the folder", [&] { WriteFile(tmp / "other.pq", "x"); }, 2},
      {"deleted", [&] { fs::remove(file); }, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    s.change();
    if (s.reportsAfter > reports.size()) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return reports.size() >= s.reportsAfter; }, 5000));
    }
    settle();
    EXPECT_EQ(reports.size(), s.reportsAfter);
  }
  EXPECT_EQ(reports.front(), file.string());
  watch.Forget();
  WriteFile(file, "back");
  settle();
  EXPECT_EQ(reports.size(), 3u);
}

// Many folders are watched a batch per pass of the event loop; asking for another set, or
// for none, while batches are still waiting ends with exactly the set asked for last.
TEST(FolderWatcher, ManyFoldersAreWatchedInBatchesAndEndAsAskedLast) {
  TempDir tmp;
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < 2 * FolderWatcher::kBatch + 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04zu", i);
    folders.push_back((tmp / name).string());
    fs::create_directories(folders.back());
  }
  FolderWatcher w;
  int reports = 0;
  w.OnChanged = [&] { ++reports; };
  auto changeIn = [&](std::size_t i, bool reported) {
    const int before = reports;
    WriteFile(fs::path(folders[i]) / ("x" + std::to_string(reports)), "x");
    QTest::qWait(4 * FolderWatcher::kDelayMs);
    EXPECT_EQ(reports > before, reported) << "folder " << i;
  };

  ASSERT_TRUE(w.WatchFolders(folders));
  EXPECT_FALSE(w.Settled());  // the rest follows in later passes
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Settled(); }, 5000));
  changeIn(0, true);
  changeIn(folders.size() - 1, true);

  // A smaller set asked for at once after the whole one: the others are taken off.
  const std::vector<std::string> few(folders.begin(), folders.begin() + 10);
  ASSERT_TRUE(w.WatchFolders(folders));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Settled(); }, 5000));
  ASSERT_TRUE(w.WatchFolders({}));
  ASSERT_TRUE(w.WatchFolders(few));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Settled(); }, 5000));
  changeIn(5, true);
  changeIn(folders.size() - 1, false);

  // Stopped while batches wait: nothing is watched afterwards.
  ASSERT_TRUE(w.WatchFolders(folders));
  w.Stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Settled(); }, 5000));
  changeIn(5, false);
  changeIn(folders.size() - 1, false);
}

}  // namespace
}  // namespace keyfern::ui
