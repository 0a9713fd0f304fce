// SPDX-License-Identifier: GPL-3.0-or-later
// A theme override for the editor's entry: no input background of its own, so the
// rounded rectangle the editor draws behind it shows through, and a fixed text colour
// per variant. Everything else comes from the toolkit's built-in default theme, not
// from the application's own theme.
#pragma once

#include "DefaultTheme.h"
#include "Theme.h"

class QWidget;

namespace keyfern::ui {

class transparentTheme : public Theme {
 public:
  QColor Color(const QString& role, ThemeVariant variant) const override;
  QIcon Icon(const QString& name) const override;
  QFont Font(TextStyle style) const override;
  double Size(const QString& name) const override;
  // Installation answers follow the application's current theme: the override
  // changes colours of one widget, not the application.
  ThemeVariant CurrentVariant() const override;
  QString StyleName() const override;
  std::optional<QPalette> Palette() const override;
  std::optional<QFont> AppFont() const override;

  // Applies the override to this widget only, and again whenever the application's
  // palette or style changes (a theme switch).
  static void Apply(QWidget* widget);

 private:
  DefaultTheme builtin_{DefaultTheme::Mode::System};
};

}  // namespace keyfern::ui
