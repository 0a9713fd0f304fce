// SPDX-License-Identifier: GPL-3.0-or-later
#include "DefaultTheme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QStyle>
#include <QStyleFactory>
#include <cmath>
#include <memory>

namespace keyfern::ui {

namespace {

QColor withAlpha(QColor c, int alpha) {
  c.setAlpha(alpha);
  return c;
}

QPalette darkPalette() {
  const QColor window(0x35, 0x35, 0x35), text(0xE6, 0xE6, 0xE6), base(0x26, 0x26, 0x26);
  const QColor disabledText(0x7F, 0x7F, 0x7F), highlight(0x2A, 0x82, 0xDA);
  QPalette p(text, window, QColor(0x4A, 0x4A, 0x4A), QColor(0x23, 0x23, 0x23), QColor(0x2C, 0x2C, 0x2C), text,
             QColor(0xFF, 0xFF, 0xFF), base, window);
  p.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x40));
  p.setColor(QPalette::Shadow, QColor(0x14, 0x14, 0x14));
  p.setColor(QPalette::AlternateBase, QColor(0x2E, 0x2E, 0x2E));
  p.setColor(QPalette::ToolTipBase, QColor(0x3C, 0x3C, 0x3C));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(0x8C, 0x8C, 0x8C));
  p.setColor(QPalette::Highlight, highlight);
  p.setColor(QPalette::HighlightedText, QColor(0xFF, 0xFF, 0xFF));
  p.setColor(QPalette::Link, QColor(0x4C, 0xA0, 0xF0));
  p.setColor(QPalette::LinkVisited, QColor(0xA0, 0x7C, 0xE8));
  p.setColor(QPalette::BrightText, QColor(0xFF, 0x6B, 0x6B));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
    p.setColor(QPalette::Disabled, role, disabledText);
  p.setColor(QPalette::Disabled, QPalette::Button, QColor(0x2E, 0x2E, 0x2E));
  p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x50, 0x50, 0x50));
  p.setColor(QPalette::Disabled, QPalette::Base, QColor(0x2E, 0x2E, 0x2E));
  return p;
}

QPalette lightPalette() {
  std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
  return fusion ? fusion->standardPalette() : QPalette(Qt::lightGray);
}

}  // namespace

DefaultTheme::DefaultTheme(Mode mode) : mode_(mode) {}

QPalette DefaultTheme::BuiltinPalette(ThemeVariant variant) {
  return variant == ThemeVariant::Dark ? darkPalette() : lightPalette();
}

ThemeVariant DefaultTheme::VariantOf(const QPalette& palette) {
  return palette.color(QPalette::Window).lightness() < 128 ? ThemeVariant::Dark : ThemeVariant::Light;
}

QFont DefaultTheme::PlatformFont() {
  static const QFont font = QApplication::font();
  return font;
}

QColor DefaultTheme::RoleColor(const QPalette& p, ThemeVariant variant, const QString& role) {
  const bool dark = variant == ThemeVariant::Dark;
  const QColor ink = dark ? QColor(255, 255, 255) : QColor(0, 0, 0);
  if (role == "background") return p.color(QPalette::Window);
  if (role == "foreground") return p.color(QPalette::WindowText);
  if (role == "button") return p.color(QPalette::Button);
  if (role == "disabledButton") return p.color(QPalette::Disabled, QPalette::Button);
  if (role == "disabled") return p.color(QPalette::Disabled, QPalette::WindowText);
  if (role == "error") return dark ? QColor(0xF4, 0x43, 0x36) : QColor(0xD3, 0x2F, 0x2F);
  if (role == "success") return dark ? QColor(0x43, 0xA0, 0x47) : QColor(0x2E, 0x7D, 0x32);
  if (role == "warning") return dark ? QColor(0xFF, 0x98, 0x00) : QColor(0xE6, 0x51, 0x00);
  if (role == "hover") return withAlpha(ink, dark ? 20 : 15);
  if (role == "pressed") return withAlpha(ink, dark ? 40 : 30);
  if (role == "primary") return p.color(QPalette::Highlight);
  if (role == "inputBackground") return p.color(QPalette::Base);
  if (role == "inputBorder" || role == "separator") return p.color(QPalette::Mid);
  if (role == "overlayBackground") return withAlpha(p.color(QPalette::Window), 230);
  if (role == "shadow") return QColor(0, 0, 0, dark ? 120 : 50);
  if (role == "foregroundOnPrimary") return p.color(QPalette::HighlightedText);
  if (role == "foregroundOnError" || role == "foregroundOnSuccess" || role == "foregroundOnWarning")
    return QColor(255, 255, 255);
  if (role == "focus") return withAlpha(p.color(QPalette::Highlight), 127);
  if (role == "selection") return withAlpha(p.color(QPalette::Highlight), 64);
  if (role == "placeholder") return p.color(QPalette::PlaceholderText);
  if (role == "hyperlink") return p.color(QPalette::Link);
  if (role == "scrollBar") return withAlpha(p.color(QPalette::WindowText), 100);
  if (role == "menuBackground") return p.color(QPalette::Base);
  if (role == "headerBackground") return p.color(QPalette::AlternateBase);
  // Names the toolkit does not know (the application's own "systemAction" among them)
  // are drawn in the foreground colour, so tinted icons stay visible.
  return p.color(QPalette::WindowText);
}

QColor DefaultTheme::Color(const QString& role, ThemeVariant requested) const {
  switch (mode_) {
    case Mode::ForcedDark: return RoleColor(BuiltinPalette(ThemeVariant::Dark), ThemeVariant::Dark, role);
    case Mode::ForcedLight: return RoleColor(BuiltinPalette(ThemeVariant::Light), ThemeVariant::Light, role);
    case Mode::System: break;
  }
  const QPalette live = QApplication::palette();
  if (VariantOf(live) == requested) return RoleColor(live, requested, role);
  return RoleColor(BuiltinPalette(requested), requested, role);
}

QIcon DefaultTheme::Icon(const QString& name) const { return QIcon::fromTheme(name); }

QFont DefaultTheme::Font(TextStyle style) const {
  QFont f = PlatformFont();
  if (style == TextStyle::Monospace) {
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (f.pixelSize() > 0) mono.setPixelSize(f.pixelSize());
    else mono.setPointSizeF(f.pointSizeF());
    return mono;
  }
  f.setBold(style == TextStyle::Bold || style == TextStyle::BoldItalic);
  f.setItalic(style == TextStyle::Italic || style == TextStyle::BoldItalic);
  return f;
}

double DefaultTheme::Size(const QString& name) const {
  const double text = QFontInfo(PlatformFont()).pixelSize();
  if (name == "text") return text;
  if (name == "headingText") return std::round(text * 24.0 / 14.0);
  if (name == "subHeadingText") return std::round(text * 18.0 / 14.0);
  if (name == "captionText") return std::round(text * 11.0 / 14.0);
  if (name == "padding") return 4;
  if (name == "innerPadding") return 8;
  if (name == "lineSpacing") return 4;
  if (name == "inputBorder") return 1;
  if (name == "inputRadius") return 5;
  if (name == "selectionRadius") return 3;
  if (name == "separatorThickness") return 1;
  if (name == "iconInline") return 20;
  if (name == "scrollBar") return 16;
  return 4;
}

ThemeVariant DefaultTheme::CurrentVariant() const {
  switch (mode_) {
    case Mode::ForcedDark: return ThemeVariant::Dark;
    case Mode::ForcedLight: return ThemeVariant::Light;
    case Mode::System: break;
  }
  return VariantOf(QApplication::palette());
}

QString DefaultTheme::StyleName() const { return mode_ == Mode::System ? QString() : QStringLiteral("Fusion"); }

std::optional<QPalette> DefaultTheme::Palette() const {
  switch (mode_) {
    case Mode::ForcedDark: return BuiltinPalette(ThemeVariant::Dark);
    case Mode::ForcedLight: return BuiltinPalette(ThemeVariant::Light);
    case Mode::System: break;
  }
  return std::nullopt;
}

std::optional<QFont> DefaultTheme::AppFont() const { return std::nullopt; }

}  // namespace keyfern::ui
