// SPDX-License-Identifier: GPL-3.0-or-later
// The vault browser: header, search, the tree of the vault folder and its file actions.
#pragma once

#include <QPoint>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "lib/Error.h"
#include "lib/TreeIndex.h"

class QLineEdit;
class QModelIndex;
class QMenu;
class QPushButton;
class QToolButton;
class QTreeView;
class QWidget;

namespace keyfern::ui {

class FileTreeModel;
class FolderWatcher;

class FileTree {
 public:
  ~FileTree();
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  QWidget* parentWindow = nullptr;  // dialogs and the pop-up menu open over it
  std::string path;                 // the vault root shown; empty until a folder is loaded

  // Set by the shell; an unset callback is skipped.
  std::function<Error(const std::string&)> OnFileClick;
  std::function<Error(const std::string&)> OnDirClick;
  std::function<Error(const std::string&)> AfterDirectoryLoad;
  std::function<void(const std::string& oldPath, const std::string& newPath)> OnPathChanged;
  // Ctrl+C on a file row: copy the file's first line.
  std::function<void(const std::string&)> OnCopyFile;

  QTreeView* uiTree = nullptr;
  QLineEdit* uiSearch = nullptr;
  QPushButton* openBtn = nullptr;
  QToolButton* refreshBtn = nullptr;
  QToolButton* clearBtn = nullptr;
  QWidget* uiOverlay = nullptr;
  QWidget* UIObject = nullptr;  // the panel's root, placed in the window by the shell

  // An empty dirPath does nothing; otherwise shows that folder (loaded asynchronously).
  Error LoadDirectory(const std::string& dirPath);
  // Starts a load of path on a worker; load errors are shown in a dialog, never returned.
  Error ReloadDirectory();
  // Blocks every user interaction with the panel and covers the tree.
  void Disable();
  void Enable();
  bool IsDisabled() const { return disabled_; }
  // Marks path as the entry shown beside the tree (selected without notifying anyone), now
  // or once a load shows it; an empty path selects nothing.
  void SetCurrent(const std::string& path);
  bool IsLoading() const { return loading_.load(); }
  // Whether the vault's folders are watched for changes by other programs (false when the
  // vault has more folders than the watch budget: it is then reloaded when the window is
  // activated).
  bool IsWatching() const;

  // Shows the nodes matching query with their folders, all opened; an empty query
  // shows the whole tree with its branches as they were.
  void applyFilter(const QString& query);

  // The newest loaded tree (empty before the first load) and the current view.
  const TreeIndex& allData() const;
  const FileTreeModel* model() const { return model_; }

  // The context menu of a node (the caller owns it), and the pop-up that shows it.
  QMenu* buildContextMenu(const std::string& uid, bool branch);
  void showContextMenu(const std::string& uid, bool branch, const QPoint& globalPos);

  void handleNewFolder(const std::string& parent);
  void handleRename(const std::string& item);
  void handleMove(const std::string& item);
  void handleDelete(const std::string& item);
  void handleRestore(const std::string& item);
  void handlePermanentDelete(const std::string& item);
  void handleEmptyTrash(const std::string& trash);

 private:
  friend Result<std::unique_ptr<FileTree>> NewFileTree(QWidget* parentWindow);
  FileTree() = default;
  void build();
  QWidget* dialogParent() const;
  void onSelected(const QModelIndex& index);
  // The context menu of the row at pos (viewport coordinates), or of the vault root below the rows.
  void contextMenuAt(const QPoint& pos);
  void unselect();
  void onLoaded(std::uint64_t loadID, std::shared_ptr<const TreeIndex> data, const Error& err);
  void restoreOpenBranches();
  void reselect();
  void openFolderDialog();
  void afterChange(const std::string& oldPath, const std::string& newPath, bool notify);
  void addShortcuts();
  // The selected row (not the vault root): its path and whether it is a folder.
  bool currentRow(std::string& uid, bool& branch) const;
  void clearSearch();
  void watchLoadedFolders();
  // A load of path; removeTempFiles also removes what interrupted atomic writes left.
  Error reload(bool removeTempFiles);

  FileTreeModel* model_ = nullptr;
  std::shared_ptr<const TreeIndex> allData_;
  bool disabled_ = false;
  std::atomic<std::uint64_t> reloadID_{0};
  std::atomic<bool> loading_{false};
  bool changingSelection_ = false;
  std::string selected_;                      // the node selected last, kept across reloads
  std::unordered_set<std::string> open_;      // paths of the open branches
  FolderWatcher* watcher_ = nullptr;          // the loaded vault's folders
  bool watchFallback_ = false;                // too many folders: reload on window activation
  std::string fallbackLogged_;                // the root the fallback was last logged for
  std::string shownRoot_;                     // the root of the tree shown now
  std::shared_ptr<char> alive_ = std::make_shared<char>();  // posted results test it
};

// Builds the panel; always succeeds.
Result<std::unique_ptr<FileTree>> NewFileTree(QWidget* parentWindow);

}  // namespace keyfern::ui
