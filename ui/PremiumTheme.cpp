// SPDX-License-Identifier: GPL-3.0-or-later
#include "PremiumTheme.h"

#include <QHash>

namespace keyfern::ui {

namespace {

struct Pair {
  QColor dark;
  QColor light;
};

const QHash<QString, Pair>& colourTable() {
  static const QHash<QString, Pair> table = {
      {"background", {QColor(0x12, 0x12, 0x12, 255), QColor(0xE1, 0xE1, 0xE6, 255)}},
      {"foreground", {QColor(0xE0, 0xE0, 0xE0, 255), QColor(0, 0, 0, 255)}},
      {"button", {QColor(0x2D, 0x2D, 0x2D, 255), QColor(0xF5, 0xF5, 0xF7, 255)}},
      {"disabledButton", {QColor(0x18, 0x18, 0x18, 255), QColor(0xCD, 0xCD, 0xD2, 255)}},
      {"disabled", {QColor(0x6E, 0x6E, 0x6E, 255), QColor(0x64, 0x64, 0x69, 255)}},
      {"error", {QColor(0xFF, 0x3B, 0x30, 255), QColor(0xAF, 0x24, 0x1A, 255)}},
      {"hover", {QColor(0xFF, 0xFF, 0xFF, 20), QColor(0x00, 0x00, 0x00, 15)}},
      {"pressed", {QColor(0xFF, 0xFF, 0xFF, 40), QColor(0x00, 0x00, 0x00, 30)}},
      {"primary", {QColor(0x00, 0x7A, 0xFF, 255), QColor(0x00, 0x7A, 0xFF, 255)}},
      {"success", {QColor(0x34, 0xC7, 0x59, 255), QColor(0x24, 0x8A, 0x3D, 255)}},
      {"warning", {QColor(0xFF, 0x95, 0x00, 255), QColor(0xAF, 0x52, 0x00, 255)}},
      {"inputBackground", {QColor(0x1E, 0x1E, 0x1E, 255), QColor(0xFF, 0xFF, 0xFF, 255)}},
      {"inputBorder", {QColor(0x3C, 0x3C, 0x3C, 255), QColor(0xD2, 0xD2, 0xD6, 255)}},
      {"overlayBackground", {QColor(0x1E, 0x1E, 0x1E, 230), QColor(0xFF, 0xFF, 0xFF, 245)}},
      {"separator", {QColor(0x26, 0x26, 0x26, 255), QColor(0xC8, 0xC8, 0xCC, 255)}},
      {"shadow", {QColor(0x00, 0x00, 0x00, 120), QColor(0x00, 0x00, 0x00, 35)}},
      {"systemAction", {QColor(0xAF, 0x52, 0xFF, 255), QColor(0x58, 0x1E, 0xB4, 255)}},
      {"foregroundOnError", {QColor(255, 255, 255, 255), QColor(255, 255, 255, 255)}},
      {"foregroundOnPrimary", {QColor(255, 255, 255, 255), QColor(255, 255, 255, 255)}},
      {"foregroundOnSuccess", {QColor(255, 255, 255, 255), QColor(255, 255, 255, 255)}},
      {"foregroundOnWarning", {QColor(255, 255, 255, 255), QColor(255, 255, 255, 255)}},
  };
  return table;
}

const QHash<QString, double>& sizeTable() {
  static const QHash<QString, double> table = {
      {"text", 14}, {"padding", 8}, {"headingText", 22}, {"inputBorder", 1}, {"inputRadius", 10}, {"selectionRadius", 6},
  };
  return table;
}

}  // namespace

PremiumTheme::PremiumTheme(ThemeVariant variant)
    : Variant(variant),
      base_(variant == ThemeVariant::Dark ? DefaultTheme::Mode::ForcedDark : DefaultTheme::Mode::ForcedLight) {}

QColor PremiumTheme::TableColor(const QString& role, ThemeVariant variant) {
  const auto it = colourTable().constFind(role);
  if (it == colourTable().cend()) return QColor();
  return variant == ThemeVariant::Dark ? it->dark : it->light;
}

QColor PremiumTheme::Color(const QString& role, ThemeVariant) const {
  const QColor c = TableColor(role, Variant);
  return c.isValid() ? c : base_.Color(role, Variant);
}

QIcon PremiumTheme::Icon(const QString& name) const { return base_.Icon(name); }

QFont PremiumTheme::Font(TextStyle style) const {
  QFont f = base_.Font(style);
  f.setPixelSize(static_cast<int>(Size("text")));
  return f;
}

double PremiumTheme::Size(const QString& name) const {
  const auto it = sizeTable().constFind(name);
  return it != sizeTable().cend() ? *it : base_.Size(name);
}

ThemeVariant PremiumTheme::CurrentVariant() const { return Variant; }

QString PremiumTheme::StyleName() const { return QStringLiteral("Fusion"); }

std::optional<QPalette> PremiumTheme::Palette() const {
  QPalette p = DefaultTheme::BuiltinPalette(Variant);
  auto c = [this](const char* role) { return Color(QString::fromLatin1(role), Variant); };
  auto all = [&p](QPalette::ColorRole role, const QColor& colour) { p.setColor(role, colour); };
  all(QPalette::Window, c("background"));
  all(QPalette::WindowText, c("foreground"));
  all(QPalette::Text, c("foreground"));
  all(QPalette::ButtonText, c("foreground"));
  all(QPalette::ToolTipText, c("foreground"));
  all(QPalette::Button, c("button"));
  all(QPalette::Base, c("inputBackground"));
  all(QPalette::AlternateBase, c("button"));
  all(QPalette::ToolTipBase, c("button"));
  all(QPalette::Highlight, c("primary"));
  all(QPalette::HighlightedText, c("foregroundOnPrimary"));
  all(QPalette::Link, c("primary"));
  all(QPalette::PlaceholderText, c("disabled"));
  all(QPalette::Mid, c("inputBorder"));
  const QColor button = c("button");
  const bool dark = Variant == ThemeVariant::Dark;
  all(QPalette::Light, dark ? button.lighter(150) : QColor(255, 255, 255));
  all(QPalette::Midlight, dark ? button.lighter(125) : button.darker(105));
  all(QPalette::Dark, dark ? button.darker(150) : button.darker(140));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
    p.setColor(QPalette::Disabled, role, c("disabled"));
  p.setColor(QPalette::Disabled, QPalette::Button, c("disabledButton"));
  p.setColor(QPalette::Disabled, QPalette::Highlight, c("disabledButton"));
  p.setColor(QPalette::Disabled, QPalette::HighlightedText, c("disabled"));
  return p;
}

std::optional<QFont> PremiumTheme::AppFont() const { return Font(TextStyle::Regular); }

QString PremiumTheme::ExtraStyleSheet() const {
  auto css = [this](const char* role) {
    const QColor c = Color(QString::fromLatin1(role), Variant);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
  };
  return QStringLiteral(
             "QLineEdit { background-color: %1; color: %2; border: %3px solid %4; border-radius: %5px; padding: 3px %6px; }\n"
             "QLineEdit:focus { border-color: %7; }\n"
             "QLineEdit:disabled { color: %8; }\n")
      .arg(css("inputBackground"), css("foreground"))
      .arg(Size("inputBorder"))
      .arg(css("inputBorder"))
      .arg(Size("inputRadius"))
      .arg(Size("padding") / 2)
      .arg(css("primary"), css("disabled"));
}

}  // namespace keyfern::ui
