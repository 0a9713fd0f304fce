// SPDX-License-Identifier: GPL-3.0-or-later
#include "transparentTheme.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QObject>
#include <QPalette>
#include <QWidget>

namespace keyfern::ui {

namespace {

void restyle(QWidget* widget) {
  const transparentTheme t;
  const ThemeVariant v = t.CurrentVariant();
  const QColor fg = t.Color(QStringLiteral("foreground"), v);
  const QColor disabled = t.Color(QStringLiteral("disabled"), v);
  const QColor bg = t.Color(QStringLiteral("inputBackground"), v);
  QPalette pal = widget->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    pal.setColor(group, QPalette::Base, bg);
    pal.setColor(group, QPalette::Window, bg);
    pal.setColor(group, QPalette::Text, group == QPalette::Disabled ? disabled : fg);
  }
  widget->setPalette(pal);
  widget->setAutoFillBackground(false);
  if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
    area->setFrameShape(QFrame::NoFrame);
    area->viewport()->setAutoFillBackground(false);
  }
  // A widget's own style sheet outranks the rules the application theme installs.
  widget->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; color: %1; }"
                                       "QPlainTextEdit:disabled { color: %2; }")
                            .arg(fg.name(QColor::HexArgb), disabled.name(QColor::HexArgb)));
}

// Re-applies the override when the application's theme changes.
class Reapplier : public QObject {
 public:
  explicit Reapplier(QWidget* w) : QObject(w) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!busy_ && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::StyleChange)) {
      busy_ = true;  // restyling sends a StyleChange of its own
      restyle(static_cast<QWidget*>(watched));
      busy_ = false;
    }
    return false;
  }

 private:
  bool busy_ = false;
};

}  // namespace

QColor transparentTheme::Color(const QString& role, ThemeVariant variant) const {
  if (role == QLatin1String("inputBackground")) return QColor(Qt::transparent);
  if (role == QLatin1String("foreground")) return variant == ThemeVariant::Light ? QColor(Qt::black) : QColor(224, 224, 224);
  return builtin_.Color(role, variant);
}

QIcon transparentTheme::Icon(const QString& name) const { return builtin_.Icon(name); }
QFont transparentTheme::Font(TextStyle style) const { return builtin_.Font(style); }
double transparentTheme::Size(const QString& name) const { return builtin_.Size(name); }
ThemeVariant transparentTheme::CurrentVariant() const { return CurrentTheme()->CurrentVariant(); }
QString transparentTheme::StyleName() const { return CurrentTheme()->StyleName(); }
std::optional<QPalette> transparentTheme::Palette() const { return CurrentTheme()->Palette(); }
std::optional<QFont> transparentTheme::AppFont() const { return CurrentTheme()->AppFont(); }

void transparentTheme::Apply(QWidget* widget) {
  if (!widget) return;
  widget->installEventFilter(new Reapplier(widget));
  restyle(widget);
}

}  // namespace keyfern::ui
