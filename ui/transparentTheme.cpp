#include "transparentTheme.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace keyfern::ui {

namespace {

// The toolkit's own palette, untouched by the application theme.
QPalette builtinPalette(transparentTheme::Variant variant) {
  static const QPalette light = [] {
    QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    QPalette p = fusion ? fusion->standardPalette() : QPalette();
    delete fusion;
    return p;
  }();
  if (variant == transparentTheme::Variant::Light) return light;
  QPalette dark(QColor(53, 53, 53), QColor(35, 35, 35));
  dark.setColor(QPalette::WindowText, QColor(240, 240, 240));
  dark.setColor(QPalette::Text, QColor(240, 240, 240));
  dark.setColor(QPalette::ButtonText, QColor(240, 240, 240));
  dark.setColor(QPalette::Disabled, QPalette::Text, QColor(127, 127, 127));
  dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(127, 127, 127));
  dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
  return dark;
}

QColor builtinColor(const QString& name, transparentTheme::Variant variant) {
  const QPalette p = builtinPalette(variant);
  if (name == QLatin1String("background")) return p.color(QPalette::Window);
  if (name == QLatin1String("foreground")) return p.color(QPalette::WindowText);
  if (name == QLatin1String("inputBackground")) return p.color(QPalette::Base);
  if (name == QLatin1String("button")) return p.color(QPalette::Button);
  if (name == QLatin1String("disabled")) return p.color(QPalette::Disabled, QPalette::Text);
  if (name == QLatin1String("primary") || name == QLatin1String("selection")) return p.color(QPalette::Highlight);
  if (name == QLatin1String("placeholderText")) return p.color(QPalette::PlaceholderText);
  if (name == QLatin1String("inputBorder") || name == QLatin1String("separator")) return p.color(QPalette::Mid);
  return p.color(QPalette::Text);
}

}  // namespace

QColor transparentTheme::Color(const QString& name, Variant variant) const {
  if (name == QLatin1String("inputBackground")) return QColor(Qt::transparent);
  if (name == QLatin1String("foreground")) return variant == Variant::Light ? QColor(Qt::black) : QColor(224, 224, 224);
  return builtinColor(name, variant);
}

QFont transparentTheme::Font(const QString&) const { return QFont(); }

QIcon transparentTheme::Icon(const QString& name) const { return QIcon::fromTheme(name); }

double transparentTheme::Size(const QString& name) const {
  if (name == QLatin1String("text")) return QFont().pointSizeF();
  return 4;
}

transparentTheme::Variant transparentTheme::CurrentVariant() {
  return QApplication::palette().color(QPalette::Window).lightness() < 128 ? Variant::Dark : Variant::Light;
}

void transparentTheme::Apply(QWidget* widget) {
  if (!widget) return;
  setParent(widget);
  widget->installEventFilter(this);
  restyle(widget);
}

void transparentTheme::restyle(QWidget* widget) {
  restyling_ = true;
  const Variant v = CurrentVariant();
  const QColor fg = Color(QStringLiteral("foreground"), v);
  const QColor disabled = Color(QStringLiteral("disabled"), v);
  const QColor bg = Color(QStringLiteral("inputBackground"), v);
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
  // A widget style sheet outranks any application style sheet a theme may install.
  widget->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; color: %1; }"
                                       "QPlainTextEdit:disabled { color: %2; }")
                            .arg(fg.name(QColor::HexArgb), disabled.name(QColor::HexArgb)));
  restyling_ = false;
}

bool transparentTheme::eventFilter(QObject* watched, QEvent* event) {
  if (!restyling_ && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::StyleChange)) {
    if (auto* w = qobject_cast<QWidget*>(watched)) restyle(w);
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace keyfern::ui
