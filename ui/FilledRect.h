// SPDX-License-Identifier: GPL-3.0-or-later
// A plain rectangle widget: a fill colour, an optional corner radius and an optional
// border, drawn by the program so translucent fills show what lies beneath.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace keyfern::ui {

class FilledRect : public QWidget {
  Q_OBJECT

 public:
  explicit FilledRect(QColor fill = Qt::transparent, double cornerRadius = 0, QWidget* parent = nullptr);

  // The colour drawn now: the theme role's colour when a role is set, else the fixed one.
  QColor FillColor() const;
  void SetFillColor(const QColor& c);
  // Follows the application theme: the colour is looked up at every paint.
  void SetFillRole(const QString& role);
  double CornerRadius() const { return radius_; }
  // No border unless a border role is set; an empty role removes it.
  QColor BorderColor() const;
  void SetBorderRole(const QString& role);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QColor fill_;
  QString fillRole_;
  double radius_;
  QString borderRole_;
};

}  // namespace keyfern::ui
