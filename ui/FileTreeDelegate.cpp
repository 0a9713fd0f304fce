// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileTreeDelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QStyle>
#include <QToolTip>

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

bool FileTreeDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
  if (!event || !view || event->type() != QEvent::ToolTip) {
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  const QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
  const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget);
  const int needed = opt.fontMetrics.horizontalAdvance(opt.text) + 2 * style->pixelMetric(QStyle::PM_FocusFrameHMargin, &opt, opt.widget);
  if (needed > textRect.width()) {
    QToolTip::showText(event->globalPos(), opt.text, view);
  } else {
    QToolTip::hideText();
  }
  return true;
}

}  // namespace keyfern::ui
