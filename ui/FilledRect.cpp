// SPDX-License-Identifier: GPL-3.0-or-later
#include "FilledRect.h"

#include <QPainter>

#include "Theme.h"

namespace keyfern::ui {

FilledRect::FilledRect(QColor fill, double cornerRadius, QWidget* parent)
    : QWidget(parent), fill_(fill), radius_(cornerRadius) {
  setAttribute(Qt::WA_NoSystemBackground);
}

QColor FilledRect::FillColor() const { return fillRole_.isEmpty() ? fill_ : ThemeColor(fillRole_); }

void FilledRect::SetFillColor(const QColor& c) {
  fill_ = c;
  fillRole_.clear();
  update();
}

void FilledRect::SetFillRole(const QString& role) {
  fillRole_ = role;
  update();
}

QColor FilledRect::BorderColor() const { return borderRole_.isEmpty() ? QColor() : ThemeColor(borderRole_); }

void FilledRect::SetBorderRole(const QString& role) {
  borderRole_ = role;
  update();
}

void FilledRect::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor border = BorderColor();
  const double inset = border.isValid() ? 1.0 : 0.0;
  const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  if (border.isValid()) {
    QPen pen(border);
    pen.setWidthF(2.0);
    p.setPen(pen);
  } else {
    p.setPen(Qt::NoPen);
  }
  p.setBrush(FillColor());
  if (radius_ > 0) p.drawRoundedRect(r, radius_, radius_);
  else p.drawRect(r);
}

}  // namespace keyfern::ui
