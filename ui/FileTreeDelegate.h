// SPDX-License-Identifier: GPL-3.0-or-later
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
  // A row whose name is cut by a narrow pane shows the whole name as a tooltip.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 private:
  // Tinted icons by role, colour and size, so a theme change simply makes new ones.
  mutable QHash<QString, QIcon> tinted_;
};

}  // namespace keyfern::ui
