// Draws a vault tree row: the role's icon, tinted from the current theme, and the name.
#pragma once

#include <QHash>
#include <QStyledItemDelegate>

namespace keyfern::ui {

class FileTreeDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

 private:
  // Tinted icons by role, colour and size, so a theme change simply makes new ones.
  mutable QHash<QString, QIcon> tinted_;
};

}  // namespace keyfern::ui
