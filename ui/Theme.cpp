#include "Theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QStringList>
#include <QWidget>

namespace keyfern::ui {

namespace {
const char* kImportanceProperty = "keyfernImportance";

void ensureIconSearchPaths() {
  static bool done = false;
  if (done) return;
  done = true;
  QStringList paths = QIcon::themeSearchPaths();
  QByteArray dirs = qgetenv("XDG_DATA_DIRS");
  if (dirs.isEmpty()) dirs = "/usr/local/share:/usr/share";
  for (const QByteArray& d : dirs.split(':')) {
    const QString p = QString::fromLocal8Bit(d) + "/icons";
    if (!d.isEmpty() && !paths.contains(p)) paths << p;
  }
  QIcon::setThemeSearchPaths(paths);
  if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor") QIcon::setThemeName("breeze");
}
}  // namespace

QColor ThemeColor(const QString& role) {
  const QPalette pal = QApplication::palette();
  const bool dark = pal.color(QPalette::Window).lightness() < 128;
  if (role == "background") return pal.color(QPalette::Window);
  if (role == "foreground") return pal.color(QPalette::WindowText);
  if (role == "button") return pal.color(QPalette::Button);
  if (role == "disabled") return pal.color(QPalette::Disabled, QPalette::WindowText);
  if (role == "inputBackground") return pal.color(QPalette::Base);
  if (role == "primary") return pal.color(QPalette::Highlight);
  if (role == "error") return dark ? QColor(0xF4, 0x43, 0x36) : QColor(0xD3, 0x2F, 0x2F);
  if (role == "success") return dark ? QColor(0x43, 0xA0, 0x47) : QColor(0x2E, 0x7D, 0x32);
  if (role == "warning") return dark ? QColor(0xFF, 0x98, 0x00) : QColor(0xE6, 0x51, 0x00);
  if (role == "overlayBackground") {
    QColor c = pal.color(QPalette::Window);
    c.setAlpha(230);
    return c;
  }
  if (role == "inputBorder" || role == "separator") return pal.color(QPalette::Mid);
  if (role == "systemAction") return pal.color(QPalette::Highlight);
  if (role == "hover") return QColor(dark ? 255 : 0, dark ? 255 : 0, dark ? 255 : 0, 20);
  return pal.color(QPalette::WindowText);
}

double ThemeSize(const QString& name) {
  if (name == "text") return 14;
  if (name == "padding") return 4;
  if (name == "headingText") return 24;
  if (name == "inputBorder") return 1;
  if (name == "inputRadius") return 5;
  if (name == "selectionRadius") return 3;
  return 4;
}

void SetImportance(QWidget* widget, Importance importance) {
  if (!widget) return;
  widget->setProperty(kImportanceProperty, static_cast<int>(importance));
  QString css;
  const bool isButton = qobject_cast<QAbstractButton*>(widget) != nullptr;
  auto colour = [&](Importance i) -> QColor {
    switch (i) {
      case Importance::Danger: return ThemeColor("error");
      case Importance::Warning: return ThemeColor("warning");
      case Importance::Success: return ThemeColor("success");
      case Importance::High: return ThemeColor("primary");
      default: return QColor();
    }
  };
  const QColor c = colour(importance);
  if (isButton) {
    if (c.isValid()) css = QString("background-color: %1; color: white;").arg(c.name(QColor::HexArgb));
    else if (importance == Importance::Low) css = "background: transparent; border: none;";
  } else if (c.isValid() && importance != Importance::High) {
    css = QString("color: %1;").arg(c.name(QColor::HexArgb));
  }
  widget->setStyleSheet(css);
}

Importance GetImportance(const QWidget* widget) {
  if (!widget) return Importance::Medium;
  const QVariant v = widget->property(kImportanceProperty);
  return v.isValid() ? static_cast<Importance>(v.toInt()) : Importance::Medium;
}

QIcon ThemeIcon(const QString& name) {
  ensureIconSearchPaths();
  return QIcon::fromTheme(name);
}

}  // namespace keyfern::ui
