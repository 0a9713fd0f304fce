// SPDX-License-Identifier: GPL-3.0-or-later
// Theme colour and size roles, importance styling and icons for every widget.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QString>
#include <memory>
#include <optional>

class QApplication;
class QWidget;

namespace keyfern::ui {

class Preferences;

// The emphasis level of a label or button.
enum class Importance { Medium, High, Low, Danger, Warning, Success };

// The two variants of a theme.
enum class ThemeVariant { Dark, Light };

// The text styles a theme gives fonts for.
enum class TextStyle { Regular, Bold, Italic, BoldItalic, Monospace };

// An application-wide appearance: answers colour roles, icons, fonts and sizes by name,
// and says how it is installed (style, palette, font).
class Theme {
 public:
  virtual ~Theme() = default;

  // The colour of a role name ("background", "error", "systemAction", ...) for a variant.
  virtual QColor Color(const QString& role, ThemeVariant requested) const = 0;
  virtual QIcon Icon(const QString& name) const = 0;
  virtual QFont Font(TextStyle style) const = 0;
  // A size in device-independent pixels ("text", "padding", "inputRadius", ...).
  virtual double Size(const QString& name) const = 0;

  // The variant the running application asks colours in while this theme is installed.
  virtual ThemeVariant CurrentVariant() const = 0;
  // The Qt style the theme is drawn with (empty: the platform's default style).
  virtual QString StyleName() const = 0;
  // The application palette; none means the platform's own palette.
  virtual std::optional<QPalette> Palette() const = 0;
  // The application font; none means the platform's default font.
  virtual std::optional<QFont> AppFont() const = 0;
  // Style sheet rules of the theme's own, added to the importance rules.
  virtual QString ExtraStyleSheet() const { return {}; }
};

// The theme names of the AppTheme preference.
inline constexpr const char* kThemeSystemDefault = "System Default";
inline constexpr const char* kThemeDarkMode = "Dark Mode";
inline constexpr const char* kThemeLightMode = "Light Mode";
inline constexpr const char* kThemePremiumDark = "Premium Dark";
inline constexpr const char* kThemePremiumLight = "Premium Light";

// A fresh theme for an AppTheme value; names are compared exactly, and anything
// unknown gives the platform's default theme.
std::shared_ptr<const Theme> NewThemeNamed(const QString& name);

// Installs the theme of that name application-wide (style, palette, font, style sheet);
// every open window is restyled at once, importance colours included.
void ApplyThemeNamed(QApplication& app, const QString& name);

// Installs the theme named by the AppTheme preference ("System Default" when unset).
void ApplyTheme(QApplication& app, const Preferences& prefs);

// The installed theme (the platform's default theme until one is applied).
std::shared_ptr<const Theme> CurrentTheme();

// The current application theme's colour for a role name ("background", "foreground",
// "error", "success", "warning", "primary", "systemAction", "overlayBackground",
// "inputBackground", "inputBorder", "separator", "disabled", "hover", ...).
QColor ThemeColor(const QString& role);
// The current theme's size for a size name ("text", "padding", "inputRadius", ...).
double ThemeSize(const QString& name);
// The current theme's font for a text style.
QFont ThemeFont(TextStyle style);

// Styles a label (text colour) or button (fill) by importance from the current theme.
// The widget is restyled whenever the theme changes.
void SetImportance(QWidget* widget, Importance importance);
Importance GetImportance(const QWidget* widget);

// An icon from the installed freedesktop icon theme by name; never null when the
// theme has the name (the search paths include the XDG data folders and "breeze").
QIcon ThemeIcon(const QString& name);

}  // namespace keyfern::ui
