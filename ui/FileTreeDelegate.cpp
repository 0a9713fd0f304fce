#include "FileTreeDelegate.h"

#include "FileTreeModel.h"
#include "RoleIcon.h"
#include "Theme.h"

namespace keyfern::ui {

void FileTreeDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  const QString tint = index.data(FileTreeModel::TintRoleRole).toString();
  if (tint.isEmpty()) return;
  const QString role = index.data(FileTreeModel::IconRoleRole).toString();
  const QColor colour = ThemeColor(tint);
  const QSize size = option->decorationSize;
  const QString key = QStringLiteral("%1|%2|%3x%4").arg(role, colour.name(QColor::HexArgb)).arg(size.width()).arg(size.height());
  auto it = tinted_.constFind(key);
  if (it == tinted_.constEnd()) it = tinted_.insert(key, TintedIcon(RoleIcon(role), colour, size));
  option->icon = *it;
}

}  // namespace keyfern::ui
