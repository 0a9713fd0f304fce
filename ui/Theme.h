// Theme colour and size roles, importance styling and icons for every widget.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

class QWidget;

namespace keyfern::ui {

// The emphasis level of a label or button.
enum class Importance { Medium, High, Low, Danger, Warning, Success };

// The current application theme's colour for a role name ("background", "foreground",
// "error", "success", "warning", "primary", "systemAction", "overlayBackground",
// "inputBackground", "inputBorder", "separator", "disabled", "hover", ...).
QColor ThemeColor(const QString& role);
// The current theme's size for a size name ("text", "padding", "inputRadius", ...).
double ThemeSize(const QString& name);

// Styles a label (text colour) or button (fill) by importance from the current theme.
// The widget is restyled whenever the theme changes.
void SetImportance(QWidget* widget, Importance importance);
Importance GetImportance(const QWidget* widget);

// An icon from the installed freedesktop icon theme by name; never null when the
// theme has the name (the search paths include the XDG data folders and "breeze").
QIcon ThemeIcon(const QString& name);

}  // namespace keyfern::ui
