// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileTree.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedLayout>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>

#include "EventThread.h"
#include "FileTreeDelegate.h"
#include "FileTreeModel.h"
#include "NotifyIfError.h"
#include "RoleIcon.h"
#include "Theme.h"
#include "VaultWatcher.h"
#include "lib/Logger.h"
#include "lib/FileOps.h"
#include "lib/Provider.h"
#include "lib/TreeData.h"

namespace keyfern::ui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::string parentOf(const std::string& p) {
  const std::string_view last = LastElement(p);
  std::string dir = p.substr(0, p.size() - last.size());
  return dir.empty() ? "." : CleanPath(dir);
}

std::string joinClean(const std::string& dir, const std::string& name) { return CleanPath(dir + "/" + name); }

// The translucent cover over a disabled tree; it takes the pointer events the tree
// would otherwise get.
class Overlay : public QWidget {
 public:
  explicit Overlay(QWidget* parent) : QWidget(parent) {
    auto* label = new QLabel(QObject::tr("File changed.\nYou need to save it first."), this);
    label->setAlignment(Qt::AlignCenter);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    label->setStyleSheet("color: white; background: transparent;");
    label->setObjectName("overlayLabel");
    auto* l = new QVBoxLayout(this);
    l->addWidget(label, 0, Qt::AlignCenter);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(64, 64, 64, 180));
  }
  void mousePressEvent(QMouseEvent*) override {}
  void mouseReleaseEvent(QMouseEvent*) override {}
  void mouseDoubleClickEvent(QMouseEvent*) override {}
  void contextMenuEvent(QContextMenuEvent*) override {}
};

// Keeps the right button from selecting rows: a right click opens the context menu (the
// window system sends that event with the press) and must not open the row's entry as a
// left click does.
class RightButtonFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) return true;
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }
};

// Runs a callback when the window it filters becomes the active one.
class ActivationFilter : public QObject {
 public:
  ActivationFilter(QObject* parent, std::function<void()> onActivate) : QObject(parent), onActivate_(std::move(onActivate)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::WindowActivate && onActivate_) onActivate_();
    return QObject::eventFilter(watched, e);
  }

 private:
  std::function<void()> onActivate_;
};

// A one-field form: title, a labelled entry, confirm and "Cancel".
void askText(QWidget* parent, const QString& title, const QString& label, const QString& placeholder,
             const QString& text, const QString& confirm, std::function<void(const std::string&)> onConfirm) {
  auto* d = new QDialog(parent);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowTitle(title);
  auto* form = new QFormLayout(d);
  auto* entry = new QLineEdit(text, d);
  entry->setPlaceholderText(placeholder);
  entry->setAccessibleName(label);
  form->addRow(label, entry);
  auto* buttons = new QDialogButtonBox(d);
  QPushButton* ok = buttons->addButton(confirm, QDialogButtonBox::AcceptRole);
  buttons->addButton(QObject::tr("Cancel"), QDialogButtonBox::RejectRole);
  ok->setDefault(true);
  form->addRow(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, d, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
  QObject::connect(d, &QDialog::accepted, d, [entry, onConfirm = std::move(onConfirm)] { onConfirm(entry->text().toStdString()); });
  entry->selectAll();
  d->open();
}

// A yes/no confirmation; onConfirm runs only for "Yes".
void askConfirm(QWidget* parent, const QString& title, const QString& message, std::function<void()> onConfirm,
                bool danger = false) {
  auto* box = new QMessageBox(QMessageBox::Question, title, message, QMessageBox::Yes | QMessageBox::No, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setDefaultButton(QMessageBox::No);
  if (danger) SetImportance(box->button(QMessageBox::Yes), Importance::Danger);
  QObject::connect(box, &QMessageBox::buttonClicked, box, [box, onConfirm = std::move(onConfirm)](QAbstractButton* b) {
    if (box->standardButton(b) == QMessageBox::Yes) onConfirm();
  });
  box->open();
}

void showInformation(QWidget* parent, const QString& title, const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

// Creates dir and its missing parents with mode 0700; an existing folder is fine.
Error makeFolders(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Sys("mkdir", dir, ENOTDIR);
  }
  const std::string parent = parentOf(dir);
  if (parent != dir && parent != "/" && parent != ".") {
    if (Error e = makeFolders(parent)) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys("mkdir", dir, errno);
  return {};
}

// Removes a path with everything below it, never following links; a missing path is fine.
Error removeAll(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return Error::Sys("unlinkat", p, ec.value());
  return {};
}

// Renames without replacing anything at the destination.
Error moveNoReplace(const std::string& from, const std::string& to) {
  Error err = RenameNoReplace(from, to);
  if (err && err.IsErrno(EEXIST)) {
    return Error::WithCause("an entry named '" + std::string(LastElement(to)) + "' already exists", err);
  }
  return err;
}

}  // namespace

Result<std::unique_ptr<FileTree>> NewFileTree(QWidget* parentWindow) {
  std::unique_ptr<FileTree> t(new FileTree());
  t->parentWindow = parentWindow;
  t->build();
  return t;
}

FileTree::~FileTree() {
  alive_.reset();
  // The panel may already be gone with its window.
  if (UIObject && !UIObject->parent()) delete UIObject;
}

void FileTree::build() {
  UIObject = new QWidget();
  UIObject->setObjectName("FileTree");
  auto* stack = new QStackedLayout(UIObject);
  stack->setStackingMode(QStackedLayout::StackAll);
  stack->setContentsMargins(0, 0, 0, 0);

  auto* content = new QWidget(UIObject);
  auto* box = new QVBoxLayout(content);
  box->setContentsMargins(0, 0, 0, 0);

  auto* header = new QHBoxLayout();
  openBtn = new QPushButton(RoleIcon("folderOpen"), QObject::tr("Open"), content);
  openBtn->setToolTip(QObject::tr("Open a vault folder"));
  openBtn->setFlat(true);
  SetImportance(openBtn, Importance::Low);
  auto* title = new QLabel(QObject::tr("Vault Browser"), content);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  title->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  refreshBtn = new QToolButton(content);
  refreshBtn->setIcon(RoleIcon("viewRefresh"));
  refreshBtn->setToolTip(QObject::tr("Reload vault"));
  refreshBtn->setAccessibleName(QObject::tr("Reload vault"));
  refreshBtn->setAutoRaise(true);
  SetImportance(refreshBtn, Importance::Low);
  header->addWidget(openBtn);
  header->addWidget(title, 1);
  header->addWidget(refreshBtn);
  box->addLayout(header);

  uiSearch = new QLineEdit(content);
  uiSearch->setPlaceholderText(QObject::tr("Search passwords..."));
  uiSearch->setAccessibleName(QObject::tr("Search passwords"));
  QAction* searchAction = uiSearch->addAction(RoleIcon("search"), QLineEdit::LeadingPosition);
  searchAction->setText(QObject::tr("Search"));
  searchAction->setToolTip(QObject::tr("Search passwords"));
  auto* clearAction = new QAction(RoleIcon("cancel"), QObject::tr("Clear search"), uiSearch);
  clearAction->setToolTip(QObject::tr("Clear search"));
  uiSearch->addAction(clearAction, QLineEdit::TrailingPosition);
  for (auto* b : uiSearch->findChildren<QToolButton*>()) {
    if (b->defaultAction() == clearAction) clearBtn = b;
  }
  for (auto* b : uiSearch->findChildren<QToolButton*>()) {
    if (b->defaultAction() == searchAction) {
      b->setAccessibleName(QObject::tr("Search"));
      b->setToolTip(QObject::tr("Search passwords"));
    }
  }
  if (clearBtn) {
    clearBtn->setAccessibleName(QObject::tr("Clear search"));
    clearBtn->setToolTip(QObject::tr("Clear search"));
    SetImportance(clearBtn, Importance::Low);
  }
  box->addWidget(uiSearch);

  model_ = new FileTreeModel(UIObject);
  uiTree = new QTreeView(content);
  uiTree->setAccessibleName(QObject::tr("Vault tree"));
  uiTree->setHeaderHidden(true);
  uiTree->setUniformRowHeights(true);
  uiTree->setSelectionMode(QAbstractItemView::SingleSelection);
  uiTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  uiTree->setContextMenuPolicy(Qt::CustomContextMenu);
  uiTree->setItemDelegate(new FileTreeDelegate(uiTree));
  uiTree->setModel(model_);
  uiTree->viewport()->installEventFilter(new RightButtonFilter(uiTree));
  box->addWidget(uiTree, 1);

  uiOverlay = new Overlay(UIObject);
  stack->addWidget(content);
  stack->addWidget(uiOverlay);
  stack->setCurrentWidget(uiOverlay);
  uiOverlay->hide();

  model_->setView(nullptr, {});

  // Changes by other programs reload the tree; expanded folders, the selection, the scroll
  // position and the search stay as they were.
  watcher_ = new FolderWatcher(UIObject);
  // These reloads leave temporary files alone: a change seen here is often a write still
  // going on (ours on a worker, or another program's), whose temporary file must stay.
  watcher_->OnChanged = [this, alive = std::weak_ptr<char>(alive_)] {
    if (!alive.expired()) (void)reload(/*removeTempFiles=*/false);
  };
  // Without watches (a vault beyond the budget) the tree catches up whenever the user
  // comes back to the window.
  // The panel may outlive this object inside the window: both hooks check it is still here.
  auto catchUp = [this, alive = std::weak_ptr<char>(alive_)] {
    if (!alive.expired() && watchFallback_) (void)reload(/*removeTempFiles=*/false);
  };
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, UIObject, [catchUp](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) catchUp();
  });
  if (parentWindow) parentWindow->installEventFilter(new ActivationFilter(UIObject, catchUp));

  QObject::connect(openBtn, &QPushButton::clicked, UIObject, [this] {
    if (!disabled_) openFolderDialog();
  });
  QObject::connect(refreshBtn, &QToolButton::clicked, UIObject, [this] {
    if (!disabled_ && !path.empty()) ReloadDirectory();
  });
  QObject::connect(uiSearch, &QLineEdit::textChanged, UIObject, [this](const QString& text) { applyFilter(text); });
  QObject::connect(clearAction, &QAction::triggered, UIObject, [this] { clearSearch(); });
  QObject::connect(uiTree, &QTreeView::expanded, UIObject,
                   [this](const QModelIndex& i) { open_.insert(FileTreeModel::pathOf(i)); });
  QObject::connect(uiTree, &QTreeView::collapsed, UIObject,
                   [this](const QModelIndex& i) { open_.erase(FileTreeModel::pathOf(i)); });
  QObject::connect(uiTree->selectionModel(), &QItemSelectionModel::selectionChanged, UIObject,
                   [this](const QItemSelection& selected, const QItemSelection&) {
                     if (changingSelection_ || selected.indexes().isEmpty()) return;
                     onSelected(selected.indexes().first());
                   });
  QObject::connect(uiTree, &QTreeView::customContextMenuRequested, UIObject,
                   [this](const QPoint& pos) { contextMenuAt(pos); });
  auto* find = new QShortcut(QKeySequence::Find, UIObject);
  find->setContext(Qt::WindowShortcut);
  QObject::connect(find, &QShortcut::activated, UIObject, [this] {
    if (disabled_) return;
    uiSearch->setFocus(Qt::ShortcutFocusReason);
    uiSearch->selectAll();
  });
  addShortcuts();
}

// Keyboard paths to what the context menu offers; the row acted on is the selected one.
void FileTree::addShortcuts() {
  const auto onTree = [this](const QKeySequence& keys, void (FileTree::*handler)(const std::string&),
                             bool forFolders, bool forFiles) {
    auto* sc = new QShortcut(keys, uiTree);
    sc->setContext(Qt::WidgetShortcut);
    QObject::connect(sc, &QShortcut::activated, UIObject, [this, handler, forFolders, forFiles] {
      std::string uid;
      bool branch = false;
      if (disabled_ || !currentRow(uid, branch) || (branch ? !forFolders : !forFiles)) return;
      const bool inTrash = uid.find("/.trash/") != std::string::npos || LastElement(uid) == ".trash";
      if (inTrash && handler != &FileTree::handleDelete) return;
      if (inTrash) {
        if (!branch && LastElement(uid) != ".trash") handlePermanentDelete(uid);
        return;
      }
      (this->*handler)(uid);
    });
  };
  onTree(QKeySequence(Qt::Key_F2), &FileTree::handleRename, true, true);
  onTree(QKeySequence::Delete, &FileTree::handleDelete, true, true);

  auto* copy = new QShortcut(QKeySequence::Copy, uiTree);
  copy->setContext(Qt::WidgetShortcut);
  QObject::connect(copy, &QShortcut::activated, UIObject, [this] {
    std::string uid;
    bool branch = false;
    if (disabled_ || !currentRow(uid, branch) || branch || !OnCopyFile) return;
    OnCopyFile(uid);
  });

  // A new secret goes into the selected folder, or the folder of the selected file.
  auto* newSecret = new QShortcut(QKeySequence::New, UIObject);
  newSecret->setContext(Qt::WindowShortcut);
  QObject::connect(newSecret, &QShortcut::activated, UIObject, [this] {
    if (disabled_ || path.empty() || !OnDirClick) return;
    std::string uid;
    bool branch = false;
    std::string folder = path;
    if (currentRow(uid, branch)) folder = branch ? uid : std::filesystem::path(uid).parent_path().string();
    if (LastElement(folder) == ".trash" || folder.find("/.trash/") != std::string::npos) folder = path;
    if (Error err = OnDirClick(folder)) NotifyIfError(err, dialogParent());
  });

  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), uiSearch);
  escape->setContext(Qt::WidgetShortcut);
  QObject::connect(escape, &QShortcut::activated, UIObject, [this] { clearSearch(); });
}

bool FileTree::currentRow(std::string& uid, bool& branch) const {
  // The selected row: the view's current index alone is set as soon as it takes the focus.
  const QModelIndexList rows = uiTree->selectionModel()->selectedIndexes();
  if (rows.isEmpty()) return false;
  const QModelIndex i = rows.first();
  uid = FileTreeModel::pathOf(i);
  branch = i.data(FileTreeModel::BranchRole).toBool();
  return !uid.empty() && uid != path;
}

void FileTree::clearSearch() {
  if (disabled_) return;
  uiSearch->setText(QString());
  uiTree->collapseAll();
  open_.clear();
}

void FileTree::contextMenuAt(const QPoint& pos) {
  if (disabled_) return;
  const QModelIndex i = uiTree->indexAt(pos);
  if (!i.isValid()) {
    // The vault root has no row of its own. The empty area below the rows stands for
    // it, so an empty vault can still get its first secret or folder.
    if (!path.empty()) showContextMenu(path, true, uiTree->viewport()->mapToGlobal(pos));
    return;
  }
  showContextMenu(FileTreeModel::pathOf(i), i.data(FileTreeModel::BranchRole).toBool(),
                  uiTree->viewport()->mapToGlobal(pos));
}

QWidget* FileTree::dialogParent() const { return parentWindow ? parentWindow : UIObject->window(); }

const TreeIndex& FileTree::allData() const {
  static const TreeIndex empty;
  return allData_ ? *allData_ : empty;
}

Error FileTree::LoadDirectory(const std::string& dirPath) {
  if (dirPath.empty()) return {};
  path = CleanPath(dirPath);
  return ReloadDirectory();
}

Error FileTree::ReloadDirectory() { return reload(/*removeTempFiles=*/true); }

Error FileTree::reload(bool removeTempFiles) {
  if (path.empty()) return {};
  const std::uint64_t loadID = ++reloadID_;
  loading_ = true;
  std::weak_ptr<char> alive = alive_;
  startWorker([this, alive, loadID, root = path, removeTempFiles] {
    // The same walk removes what interrupted atomic writes left behind.
    Result<TreeMap> r = readTreeData(root, removeTempFiles);
    std::shared_ptr<const TreeIndex> data;
    if (r.ok()) data = std::make_shared<const TreeIndex>(root, std::move(r.value));
    postToEventThread([this, alive, loadID, data, err = r.err] {
      if (alive.expired()) return;
      onLoaded(loadID, data, err);
    });
  });
  return {};
}

void FileTree::onLoaded(std::uint64_t loadID, std::shared_ptr<const TreeIndex> data, const Error& err) {
  if (loadID != reloadID_.load()) return;  // a newer load is running and will finish the loading state
  loading_ = false;
  if (err) {
    NotifyIfError(err, dialogParent());
    return;
  }
  // A reload of the same vault keeps the scroll position; another vault starts at the top.
  const bool sameVault = shownRoot_ == path;
  const int scroll = uiTree->verticalScrollBar()->value();
  allData_ = std::move(data);
  shownRoot_ = path;
  applyFilter(uiSearch->text());
  if (sameVault) {
    uiTree->doItemsLayout();
    uiTree->verticalScrollBar()->setValue(scroll);
  }
  watchLoadedFolders();
  if (AfterDirectoryLoad) (void)AfterDirectoryLoad(path);
}

bool FileTree::IsWatching() const { return watcher_ && watcher_->Watched() > 0; }

void FileTree::watchLoadedFolders() {
  std::vector<std::string> folders{allData_->rootPath()};
  for (std::int32_t id = 1; id < allData_->size(); ++id)
    if (allData_->node(id).branch) folders.push_back(allData_->node(id).path);
  watchFallback_ = !watcher_->WatchFolders(folders);
  if (watchFallback_ && fallbackLogged_ != path) {
    fallbackLogged_ = path;
    LogInfo("Vault has too many folders to watch for changes; reloading when the window is activated",
            {{"folders", std::to_string(folders.size())}, {"watch_budget", std::to_string(FolderWatcher::WatchBudget())}});
  }
}

void FileTree::applyFilter(const QString& query) {
  if (!allData_) {
    model_->setView(nullptr, {});
    return;
  }
  if (query.isEmpty()) {
    model_->setView(allData_, allData_->fullView());
    restoreOpenBranches();
  } else {
    model_->setView(allData_, allData_->filter(query.toStdString()));
    uiTree->expandAll();
    const TreeIndex::View& v = model_->view();
    for (std::int32_t id = 1; id < allData_->size(); ++id) {
      if (allData_->node(id).branch && v.visible(id)) open_.insert(allData_->node(id).path);
    }
  }
  reselect();
}

void FileTree::restoreOpenBranches() {
  if (open_.empty()) return;
  for (std::int32_t id = 1; id < allData_->size(); ++id) {
    const TreeIndex::Node& n = allData_->node(id);
    if (n.branch && open_.contains(n.path)) uiTree->setExpanded(model_->indexOf(id), true);
  }
}

void FileTree::reselect() {
  if (selected_.empty() || !allData_) return;
  for (std::int32_t id = 1; id < allData_->size(); ++id) {
    if (allData_->node(id).path != selected_) continue;
    const QModelIndex i = model_->indexOf(id);
    if (!i.isValid()) return;
    changingSelection_ = true;
    uiTree->selectionModel()->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect);
    changingSelection_ = false;
    return;
  }
}

void FileTree::SetCurrent(const std::string& p) {
  if (p.empty()) {
    unselect();
    return;
  }
  selected_ = p;
  changingSelection_ = true;
  uiTree->selectionModel()->clearSelection();
  uiTree->selectionModel()->clearCurrentIndex();
  changingSelection_ = false;
  reselect();
}

void FileTree::unselect() {
  changingSelection_ = true;
  uiTree->selectionModel()->clearSelection();
  uiTree->selectionModel()->clearCurrentIndex();
  changingSelection_ = false;
  selected_.clear();
}

void FileTree::onSelected(const QModelIndex& index) {
  if (disabled_ || loading_) {
    unselect();
    return;
  }
  const std::string id = FileTreeModel::pathOf(index);
  if (id.empty() || id == path) return;
  selected_ = id;
  struct stat st {};
  if (::stat(id.c_str(), &st) != 0) {
    const Error err = Error::Sys("stat", id, errno);
    unselect();
    NotifyIfError(err, dialogParent());
    return;
  }
  Error err;
  if (S_ISDIR(st.st_mode)) {
    if (OnDirClick) err = OnDirClick(id);
  } else if (OnFileClick) {
    err = OnFileClick(id);
  }
  if (err) {
    unselect();
    NotifyIfError(err, dialogParent());
  }
}

void FileTree::Disable() {
  disabled_ = true;
  uiSearch->setEnabled(false);
  openBtn->setEnabled(false);
  refreshBtn->setEnabled(false);
  uiOverlay->show();
  uiOverlay->raise();
}

void FileTree::Enable() {
  disabled_ = false;
  uiSearch->setEnabled(true);
  openBtn->setEnabled(true);
  refreshBtn->setEnabled(true);
  uiOverlay->hide();
}

void FileTree::openFolderDialog() {
  auto* dlg = new QFileDialog(dialogParent(), QObject::tr("Open"));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setFileMode(QFileDialog::Directory);
  dlg->setOption(QFileDialog::ShowDirsOnly);
  if (!path.empty()) dlg->setDirectory(qs(path));
  std::weak_ptr<char> alive = alive_;
  QObject::connect(dlg, &QDialog::accepted, dlg, [this, alive, dlg] {
    if (alive.expired()) return;
    const QString chosen = dlg->selectedFiles().value(0);
    if (!chosen.isEmpty()) LoadDirectory(chosen.toStdString());
  });
  dlg->open();
}

// ---- context menu ----

QMenu* FileTree::buildContextMenu(const std::string& uid, bool branch) {
  auto* menu = new QMenu(dialogParent());
  const bool isTrashDir = LastElement(uid) == ".trash";
  const bool inTrash = uid.find("/.trash/") != std::string::npos;
  std::weak_ptr<char> alive = alive_;
  const auto add = [&](const QString& text, void (FileTree::*handler)(const std::string&)) {
    QObject::connect(menu->addAction(text), &QAction::triggered, menu, [this, alive, handler, uid] {
      if (!alive.expired()) (this->*handler)(uid);
    });
  };
  if (isTrashDir) {
    add(QObject::tr("Empty Trash"), &FileTree::handleEmptyTrash);
    menu->addSeparator();
  }
  if (branch && !inTrash && !isTrashDir) {
    QObject::connect(menu->addAction(QObject::tr("New Secret")), &QAction::triggered, menu, [this, alive, uid] {
      if (!alive.expired() && OnDirClick) (void)OnDirClick(uid);
    });
    add(QObject::tr("New Folder"), &FileTree::handleNewFolder);
  }
  // The root itself is never renamed, moved or trashed from the tree.
  if (uid == path) return menu;
  if (!branch && inTrash) add(QObject::tr("Restore Original"), &FileTree::handleRestore);
  if (!inTrash && !isTrashDir) {
    add(QObject::tr("Rename"), &FileTree::handleRename);
    add(QObject::tr("Move to Folder..."), &FileTree::handleMove);
  }
  if (!menu->actions().isEmpty() && !menu->actions().constLast()->isSeparator()) menu->addSeparator();
  if (inTrash) {
    if (!branch) add(QObject::tr("Permanent Delete"), &FileTree::handlePermanentDelete);
  } else if (!isTrashDir) {
    add(QObject::tr("Move to Trash"), &FileTree::handleDelete);
  }
  return menu;
}

void FileTree::showContextMenu(const std::string& uid, bool branch, const QPoint& globalPos) {
  if (disabled_) return;
  QMenu* menu = buildContextMenu(uid, branch);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(globalPos);
}

void FileTree::afterChange(const std::string& oldPath, const std::string& newPath, bool notify) {
  if (notify && OnPathChanged) OnPathChanged(oldPath, newPath);
  ReloadDirectory();
}

void FileTree::handleNewFolder(const std::string& parent) {
  std::weak_ptr<char> alive = alive_;
  askText(dialogParent(), QObject::tr("New Folder"), QObject::tr("Folder Name"), QObject::tr("folder name"), QString(),
          QObject::tr("Create"), [this, alive, parent](const std::string& name) {
            if (alive.expired() || name.empty()) return;
            if (Error err = makeFolders(joinClean(parent, name))) {
              NotifyIfError(err, dialogParent());
              return;
            }
            ReloadDirectory();
          });
}

void FileTree::handleRename(const std::string& item) {
  std::weak_ptr<char> alive = alive_;
  askText(dialogParent(), QObject::tr("Rename"), QObject::tr("New Name"), QString(), qs(std::string(LastElement(item))),
          QObject::tr("Rename"), [this, alive, item](const std::string& name) {
            if (alive.expired() || name.empty()) return;
            const std::string target = joinClean(parentOf(item), name);
            if (target == item) return;
            if (Error err = moveNoReplace(item, target)) {
              NotifyIfError(err, dialogParent());
              return;
            }
            afterChange(item, target, true);
          });
}

void FileTree::handleMove(const std::string& item) {
  auto* dlg = new QFileDialog(dialogParent(), QObject::tr("Move to Folder..."));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setFileMode(QFileDialog::Directory);
  dlg->setOption(QFileDialog::ShowDirsOnly);
  if (DIR* d = ::opendir(path.c_str())) {
    ::closedir(d);
    dlg->setDirectory(qs(path));
  }
  std::weak_ptr<char> alive = alive_;
  QObject::connect(dlg, &QDialog::accepted, dlg, [this, alive, dlg, item] {
    if (alive.expired()) return;
    const std::string folder = dlg->selectedFiles().value(0).toStdString();
    if (folder.empty()) return;
    const std::string target = joinClean(folder, std::string(LastElement(item)));
    if (target == item) return;
    if (Error err = moveNoReplace(item, target)) {
      NotifyIfError(err, dialogParent());
      return;
    }
    afterChange(item, target, true);
  });
  dlg->open();
}

void FileTree::handleDelete(const std::string& item) {
  std::weak_ptr<char> alive = alive_;
  askConfirm(dialogParent(), QObject::tr("Delete"),
             QObject::tr("Move '%1' to the vault trash?").arg(qs(std::string(LastElement(item)))), [this, alive, item] {
               if (alive.expired()) return;
               if (Error err = MoveToTrash(path, item)) {
                 NotifyIfError(err, dialogParent());
                 return;
               }
               afterChange(item, std::string(), true);
             });
}

void FileTree::handleRestore(const std::string& item) {
  // Where it goes, so an open trash item can follow it.
  std::string restoredTo;
  if (auto sidecar = ReadFileBytes(item + ".json")) {
    auto meta = UnmarshalTrashMetadata(std::string(sidecar->begin(), sidecar->end()));
    if (meta) restoredTo = meta->OriginalPath;
  }
  if (Error err = RestoreFromTrash(path, item)) {
    NotifyIfError(err, dialogParent());
    return;
  }
  if (!restoredTo.empty() && restoredTo.front() == '/' && OnPathChanged) OnPathChanged(item, restoredTo);
  showInformation(dialogParent(), QObject::tr("Restored"), QObject::tr("The file has been returned to its original folder."));
  ReloadDirectory();
}

void FileTree::handlePermanentDelete(const std::string& item) {
  std::weak_ptr<char> alive = alive_;
  askConfirm(dialogParent(), QObject::tr("Permanent Delete"),
             QObject::tr("PERMANENTLY delete '%1' from trash? This cannot be undone.").arg(qs(std::string(LastElement(item)))),
             [this, alive, item] {
               if (alive.expired()) return;
               (void)removeAll(item + ".json");
               if (Error err = removeAll(item)) {
                 NotifyIfError(err, dialogParent());
                 return;
               }
               afterChange(item, std::string(), true);
             });
}

void FileTree::handleEmptyTrash(const std::string& trash) {
  std::weak_ptr<char> alive = alive_;
  askConfirm(
      dialogParent(), QObject::tr("Empty Trash"),
      QObject::tr("Are you sure you want to permanently delete ALL items in the trash? This action cannot be undone."),
      [this, alive, trash] {
        if (alive.expired()) return;
        std::vector<std::string> entries;
        DIR* d = ::opendir(trash.c_str());
        if (!d) {
          NotifyIfError(Error::Sys("open", trash, errno), dialogParent());
          return;
        }
        while (struct dirent* e = ::readdir(d)) {
          const std::string n = e->d_name;
          if (n != "." && n != "..") entries.push_back(joinClean(trash, n));
        }
        ::closedir(d);
        for (const std::string& e : entries) (void)removeAll(e);
        ReloadDirectory();
        showInformation(dialogParent(), QObject::tr("Success"), QObject::tr("Trash emptied."));
      },
      true);
}

}  // namespace keyfern::ui
