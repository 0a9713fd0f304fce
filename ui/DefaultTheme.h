// SPDX-License-Identifier: GPL-3.0-or-later
// The toolkit's own appearance: the platform's style and palette, or the built-in
// Fusion style forced to its dark or light variant.
#pragma once

#include "Theme.h"

namespace keyfern::ui {

class DefaultTheme : public Theme {
 public:
  enum class Mode { System, ForcedDark, ForcedLight };

  explicit DefaultTheme(Mode mode);

  QColor Color(const QString& role, ThemeVariant requested) const override;
  QIcon Icon(const QString& name) const override;
  QFont Font(TextStyle style) const override;
  double Size(const QString& name) const override;
  ThemeVariant CurrentVariant() const override;
  QString StyleName() const override;
  std::optional<QPalette> Palette() const override;
  std::optional<QFont> AppFont() const override;

  Mode mode() const { return mode_; }

  // The built-in Fusion palette of a variant.
  static QPalette BuiltinPalette(ThemeVariant variant);
  // The colour of a role name derived from a palette of the given variant.
  static QColor RoleColor(const QPalette& palette, ThemeVariant variant, const QString& role);
  // The variant a palette reads as (dark when its window colour is dark).
  static ThemeVariant VariantOf(const QPalette& palette);
  // The font the platform gave the application before any theme changed it.
  static QFont PlatformFont();

 private:
  Mode mode_;
};

}  // namespace keyfern::ui
