// SPDX-License-Identifier: GPL-3.0-or-later
#include "RoleIcon.h"

#include <QHash>
#include <QPainter>
#include <QPixmap>

#include "Theme.h"

namespace keyfern::ui {

QIcon RoleIcon(const QString& role) {
  static const QHash<QString, QStringList> names = {
      {"file", {"document-encrypted", "text-x-generic", "unknown"}},
      {"fileText", {"text-x-generic", "text-plain", "unknown"}},
      {"folder", {"folder"}},
      {"folderOpen", {"document-open-folder", "folder-open"}},
      {"account", {"user-identity", "im-user", "system-users"}},
      {"delete", {"user-trash", "edit-delete", "trash-empty"}},
      {"history", {"view-history", "document-open-recent"}},
      {"viewRefresh", {"view-refresh"}},
      {"search", {"edit-find", "search"}},
      {"cancel", {"edit-clear", "dialog-cancel", "window-close"}},
  };
  for (const QString& n : names.value(role)) {
    QIcon icon = ThemeIcon(n);
    if (!icon.isNull()) return icon;
  }
  return {};
}

QIcon TintedIcon(const QIcon& icon, const QColor& colour, const QSize& size) {
  QIcon out;
  for (qreal dpr : {1.0, 2.0}) {
    QPixmap pm = icon.pixmap(size, dpr);
    if (pm.isNull()) continue;
    QPainter p(&pm);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pm.rect(), colour);
    p.end();
    out.addPixmap(pm);
  }
  return out;
}

}  // namespace keyfern::ui
