// SPDX-License-Identifier: GPL-3.0-or-later
// The item model of the vault tree: one row per node of the current view.
#pragma once

#include <QAbstractItemModel>
#include <memory>
#include <string>

#include "lib/TreeIndex.h"

namespace keyfern::ui {

class FileTreeModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  enum Roles {
    PathRole = Qt::UserRole + 1,  // the node's absolute path (uid)
    BranchRole,                   // bool: a folder
    IconRoleRole,                 // the icon role name ("file", "folder", ...)
    TintRoleRole,                 // the theme colour role of the tint, empty for none
    PathBytesRole,                // QByteArray: the path's exact bytes (names need not be UTF-8)
  };
  // The node's path exactly as on disk.
  static std::string pathOf(const QModelIndex& index) {
    const QByteArray b = index.data(PathBytesRole).toByteArray();
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
  }

  explicit FileTreeModel(QObject* parent = nullptr);

  // Replaces what the model shows (a model reset).
  void setView(std::shared_ptr<const TreeIndex> index, TreeIndex::View view);

  const TreeIndex* treeIndex() const { return index_.get(); }
  const TreeIndex::View& view() const { return view_; }
  // The model index of a visible node, invalid for the root or a hidden node.
  QModelIndex indexOf(std::int32_t id) const;
  static std::int32_t nodeId(const QModelIndex& index) { return static_cast<std::int32_t>(index.internalId()); }

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  std::shared_ptr<const TreeIndex> index_;
  TreeIndex::View view_;
};

}  // namespace keyfern::ui
