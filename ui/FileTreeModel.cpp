// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileTreeModel.h"

#include "RoleIcon.h"

namespace keyfern::ui {

FileTreeModel::FileTreeModel(QObject* parent) : QAbstractItemModel(parent) {}

void FileTreeModel::setView(std::shared_ptr<const TreeIndex> index, TreeIndex::View view) {
  beginResetModel();
  index_ = std::move(index);
  view_ = std::move(view);
  endResetModel();
}

QModelIndex FileTreeModel::indexOf(std::int32_t id) const {
  if (!index_ || id <= 0 || id >= index_->size()) return {};
  const std::int32_t row = view_.row(id);
  if (row < 0) return {};
  return createIndex(row, 0, static_cast<quintptr>(id));
}

QModelIndex FileTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || !index_ || index_->size() == 0) return {};
  const std::int32_t pid = parent.isValid() ? nodeId(parent) : 0;
  const std::int32_t id = view_.child(pid, row);
  if (id < 0) return {};
  return createIndex(row, 0, static_cast<quintptr>(id));
}

QModelIndex FileTreeModel::parent(const QModelIndex& child) const {
  if (!child.isValid() || !index_) return {};
  const std::int32_t p = index_->node(nodeId(child)).parent;
  if (p <= 0) return {};
  return createIndex(view_.row(p), 0, static_cast<quintptr>(p));
}

int FileTreeModel::rowCount(const QModelIndex& parent) const {
  if (parent.column() > 0 || !index_ || index_->size() == 0) return 0;
  return view_.childCount(parent.isValid() ? nodeId(parent) : 0);
}

int FileTreeModel::columnCount(const QModelIndex&) const { return 1; }

bool FileTreeModel::hasChildren(const QModelIndex& parent) const {
  if (!parent.isValid()) return rowCount(parent) > 0;
  // An empty folder is still a folder that can be opened.
  return index_ && index_->node(nodeId(parent)).branch;
}

QVariant FileTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || !index_) return {};
  const std::int32_t id = nodeId(index);
  const TreeIndex::Node& n = index_->node(id);
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
      const std::string_view name = index_->name(id);
      return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    }
    case Qt::DecorationRole: {
      const TreeRowStyle s = treeRowStyle(n.path, n.branch);
      return RoleIcon(QString::fromLatin1(s.iconRole.data(), static_cast<qsizetype>(s.iconRole.size())));
    }
    case PathRole:
      return QString::fromStdString(n.path);
    case PathBytesRole:
      return QByteArray(n.path.data(), static_cast<qsizetype>(n.path.size()));
    case BranchRole:
      return n.branch;
    case IconRoleRole: {
      const TreeRowStyle s = treeRowStyle(n.path, n.branch);
      return QString::fromLatin1(s.iconRole.data(), static_cast<qsizetype>(s.iconRole.size()));
    }
    case TintRoleRole: {
      const TreeRowStyle s = treeRowStyle(n.path, n.branch);
      return QString::fromLatin1(s.tintRole.data(), static_cast<qsizetype>(s.tintRole.size()));
    }
    default:
      return {};
  }
}

Qt::ItemFlags FileTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid() || !index_) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (!index_->node(nodeId(index)).branch) f |= Qt::ItemNeverHasChildren;
  return f;
}

}  // namespace keyfern::ui
