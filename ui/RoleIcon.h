// SPDX-License-Identifier: GPL-3.0-or-later
// Icons by the role names the widgets use ("file", "folder", "search", ...).
#pragma once

#include <QIcon>
#include <QString>

namespace keyfern::ui {

// The installed icon theme's icon for a role: the first of the role's freedesktop
// names that the theme has. Unknown roles give a null icon.
QIcon RoleIcon(const QString& role);

// A copy of icon at size with every opaque pixel painted in colour.
QIcon TintedIcon(const QIcon& icon, const QColor& colour, const QSize& size);

}  // namespace keyfern::ui
