// A theme override for the editor's entry: no input background of its own, so the
// rounded rectangle the editor draws behind it shows through, and a fixed text colour
// per variant. Everything else comes from the toolkit's built-in default look, not
// from the application's theme.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QObject>
#include <QString>

class QWidget;

namespace keyfern::ui {

class transparentTheme : public QObject {
  Q_OBJECT

 public:
  enum class Variant { Light, Dark };

  explicit transparentTheme(QObject* parent = nullptr) : QObject(parent) {}

  QColor Color(const QString& name, Variant variant) const;
  QFont Font(const QString& textStyle) const;
  QIcon Icon(const QString& name) const;
  double Size(const QString& name) const;

  // The variant of the application's current palette.
  static Variant CurrentVariant();

  // Applies the override to this widget only and re-applies it whenever the
  // application's palette or style changes. The theme object becomes the widget's child.
  void Apply(QWidget* widget);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void restyle(QWidget* widget);
  bool restyling_ = false;
};

}  // namespace keyfern::ui
