// SPDX-License-Identifier: GPL-3.0-or-later
// The application's own theme: a fixed table of colours and sizes in a dark and a
// light variant; everything else comes from the built-in theme in the same variant.
#pragma once

#include "DefaultTheme.h"
#include "Theme.h"

namespace keyfern::ui {

class PremiumTheme : public Theme {
 public:
  explicit PremiumTheme(ThemeVariant variant);

  // Fixed at creation; decides every colour, whatever variant a caller asks for.
  const ThemeVariant Variant;

  // The requested variant is ignored.
  QColor Color(const QString& role, ThemeVariant requested) const override;
  QIcon Icon(const QString& name) const override;
  QFont Font(TextStyle style) const override;
  double Size(const QString& name) const override;
  ThemeVariant CurrentVariant() const override;
  QString StyleName() const override;
  std::optional<QPalette> Palette() const override;
  std::optional<QFont> AppFont() const override;
  QString ExtraStyleSheet() const override;

  // The colour of a role from the table, or an invalid colour for other names.
  static QColor TableColor(const QString& role, ThemeVariant variant);

 private:
  DefaultTheme base_;
};

}  // namespace keyfern::ui
