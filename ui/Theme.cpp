// SPDX-License-Identifier: GPL-3.0-or-later
#include "Theme.h"

#include <QApplication>
#include <QStringList>
#include <QStyle>
#include <QWidget>

#include "DefaultTheme.h"
#include "Preferences.h"
#include "PremiumTheme.h"

namespace keyfern::ui {

namespace {

const char* kImportanceProperty = "keyfernImportance";

struct ImportanceName {
  Importance importance;
  const char* name;
};
constexpr ImportanceName kImportanceNames[] = {
    {Importance::Medium, "medium"}, {Importance::High, "high"},       {Importance::Low, "low"},
    {Importance::Danger, "danger"}, {Importance::Warning, "warning"}, {Importance::Success, "success"},
};

// The installed theme; touched on the GUI thread only.
std::shared_ptr<const Theme>& currentTheme() {
  static std::shared_ptr<const Theme> theme;
  return theme;
}
bool g_installed = false;
QString g_styleName;
// Whether the icon theme is ours to choose (the platform named none).
bool g_ownIconTheme = false;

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
  if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor") {
    g_ownIconTheme = true;
    QIcon::setThemeName("breeze");
  }
}

// Breeze draws dark glyphs; dark themes need its dark twin to keep icons visible.
void matchIconTheme(ThemeVariant variant) {
  ensureIconSearchPaths();
  if (!g_ownIconTheme) return;
  const QString wanted = variant == ThemeVariant::Dark ? "breeze-dark" : "breeze";
  if (QIcon::themeName() != wanted) QIcon::setThemeName(wanted);
}

QString css(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// An overlay colour (hover, pressed) composed over an opaque fill.
QColor over(const QColor& base, const QColor& overlay) {
  const double a = overlay.alphaF();
  auto mix = [a](int b, int o) { return static_cast<int>(b * (1 - a) + o * a + 0.5); };
  return QColor(mix(base.red(), overlay.red()), mix(base.green(), overlay.green()), mix(base.blue(), overlay.blue()),
                base.alpha());
}

// Importance is drawn by application style sheet rules keyed on the widget property, so a
// new sheet restyles every live widget at once.
QString importanceStyleSheet(const Theme& t) {
  const ThemeVariant v = t.CurrentVariant();
  auto c = [&](const char* role) { return t.Color(QString::fromLatin1(role), v); };
  const QColor hover = c("hover"), pressed = c("pressed");
  const double radius = t.Size("inputRadius");
  QString sheet;
  struct Fill {
    const char* name;
    const char* role;
    const char* onRole;
  };
  for (const Fill& f : {Fill{"danger", "error", "foregroundOnError"}, Fill{"warning", "warning", "foregroundOnWarning"},
                        Fill{"success", "success", "foregroundOnSuccess"}, Fill{"high", "primary", "foregroundOnPrimary"}}) {
    const QColor fill = c(f.role);
    const QString sel = QStringLiteral("[%1=\"%2\"]").arg(kImportanceProperty, f.name);
    sheet += QStringLiteral("QLabel%1 { color: %2; }\n").arg(sel, css(fill));
    sheet += QStringLiteral(
                 "QPushButton%1, QToolButton%1 { background-color: %2; color: %3; border: none; border-radius: %4px; "
                 "padding: 5px 12px; }\n")
                 .arg(sel, css(fill), css(c(f.onRole)))
                 .arg(radius);
    sheet += QStringLiteral("QPushButton%1:hover, QToolButton%1:hover { background-color: %2; }\n")
                 .arg(sel, css(over(fill, hover)));
    sheet += QStringLiteral("QPushButton%1:pressed, QToolButton%1:pressed { background-color: %2; }\n")
                 .arg(sel, css(over(fill, pressed)));
    sheet += QStringLiteral("QPushButton%1:disabled, QToolButton%1:disabled { background-color: %2; color: %3; }\n")
                 .arg(sel, css(c("disabledButton")), css(c("disabled")));
  }
  const QString low = QStringLiteral("[%1=\"low\"]").arg(kImportanceProperty);
  sheet += QStringLiteral(
               "QPushButton%1, QToolButton%1 { background-color: transparent; border: none; border-radius: %2px; "
               "padding: 5px 12px; }\n")
               .arg(low)
               .arg(radius);
  sheet += QStringLiteral("QPushButton%1:hover, QToolButton%1:hover { background-color: %2; }\n").arg(low, css(hover));
  sheet += QStringLiteral("QPushButton%1:pressed, QToolButton%1:pressed { background-color: %2; }\n").arg(low, css(pressed));
  sheet += QStringLiteral("QPushButton%1:disabled, QToolButton%1:disabled { color: %2; }\n").arg(low, css(c("disabled")));
  return sheet;
}

void installTheme(QApplication& app, std::shared_ptr<const Theme> theme) {
  // What the platform gave us, captured before the first change.
  static const QString platformStyle = app.style()->name();
  (void)DefaultTheme::PlatformFont();
  if (!g_installed) g_styleName = platformStyle;

  currentTheme() = theme;
  g_installed = true;
  QString style = theme->StyleName();
  if (style.isEmpty()) style = platformStyle.isEmpty() ? QStringLiteral("Fusion") : platformStyle;
  if (style.compare(g_styleName, Qt::CaseInsensitive) != 0 && QApplication::setStyle(style)) g_styleName = style;
  app.setPalette(theme->Palette().value_or(QPalette()));
  app.setFont(theme->AppFont().value_or(DefaultTheme::PlatformFont()));
  matchIconTheme(theme->CurrentVariant());
  app.setStyleSheet(importanceStyleSheet(*theme) + theme->ExtraStyleSheet());
}

void ensureInstalled() {
  if (g_installed) return;
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) installTheme(*app, CurrentTheme());
}

}  // namespace

std::shared_ptr<const Theme> NewThemeNamed(const QString& name) {
  if (name == QLatin1String(kThemeDarkMode)) return std::make_shared<DefaultTheme>(DefaultTheme::Mode::ForcedDark);
  if (name == QLatin1String(kThemeLightMode)) return std::make_shared<DefaultTheme>(DefaultTheme::Mode::ForcedLight);
  if (name == QLatin1String(kThemePremiumDark)) return std::make_shared<PremiumTheme>(ThemeVariant::Dark);
  if (name == QLatin1String(kThemePremiumLight)) return std::make_shared<PremiumTheme>(ThemeVariant::Light);
  return std::make_shared<DefaultTheme>(DefaultTheme::Mode::System);
}

void ApplyThemeNamed(QApplication& app, const QString& name) { installTheme(app, NewThemeNamed(name)); }

void ApplyTheme(QApplication& app, const Preferences& prefs) {
  ApplyThemeNamed(app, prefs.String(QStringLiteral("AppTheme"), QLatin1String(kThemeSystemDefault)));
}

std::shared_ptr<const Theme> CurrentTheme() {
  auto& theme = currentTheme();
  if (!theme) theme = std::make_shared<DefaultTheme>(DefaultTheme::Mode::System);
  return theme;
}

QColor ThemeColor(const QString& role) {
  const auto theme = CurrentTheme();
  return theme->Color(role, theme->CurrentVariant());
}

double ThemeSize(const QString& name) { return CurrentTheme()->Size(name); }

QFont ThemeFont(TextStyle style) { return CurrentTheme()->Font(style); }

void SetImportance(QWidget* widget, Importance importance) {
  if (!widget) return;
  for (const auto& n : kImportanceNames) {
    if (n.importance == importance) widget->setProperty(kImportanceProperty, QString::fromLatin1(n.name));
  }
  ensureInstalled();
  QStyle* style = widget->style();
  style->unpolish(widget);
  style->polish(widget);
  widget->update();
}

Importance GetImportance(const QWidget* widget) {
  if (!widget) return Importance::Medium;
  const QString v = widget->property(kImportanceProperty).toString();
  for (const auto& n : kImportanceNames) {
    if (v == QLatin1String(n.name)) return n.importance;
  }
  return Importance::Medium;
}

QIcon ThemeIcon(const QString& name) {
  ensureIconSearchPaths();
  return CurrentTheme()->Icon(name);
}

}  // namespace keyfern::ui
