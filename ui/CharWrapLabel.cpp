// SPDX-License-Identifier: GPL-3.0-or-later
#include "CharWrapLabel.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>
#include <cmath>

namespace keyfern::ui {

CharWrapLabel::CharWrapLabel(const QString& text, QWidget* parent) : QFrame(parent), text_(text) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAccessibleName(text);
}

void CharWrapLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

int CharWrapLabel::layoutText(QTextLayout& layout, int width) const {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAnywhere);
  layout.setText(text_);
  layout.setFont(font());
  layout.setTextOption(option);
  const qreal leading = fontMetrics().leading();
  qreal y = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(std::max(1, width));
    y += leading;
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return std::max(fontMetrics().height(), static_cast<int>(std::ceil(y)));
}

int CharWrapLabel::heightForWidth(int width) const {
  QTextLayout layout;
  const QMargins m = contentsMargins();
  return layoutText(layout, width - m.left() - m.right()) + m.top() + m.bottom();
}

QSize CharWrapLabel::sizeHint() const {
  const int w = std::min(fontMetrics().horizontalAdvance(text_) + 1, 400);
  return QSize(w, heightForWidth(w));
}

QSize CharWrapLabel::minimumSizeHint() const {
  const int w = fontMetrics().averageCharWidth() * 4;
  return QSize(w, fontMetrics().height());
}

void CharWrapLabel::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter painter(this);
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  QTextLayout layout;
  layoutText(layout, contentsRect().width());
  layout.draw(&painter, contentsRect().topLeft());
}

void CharWrapLabel::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateGeometry();
  QFrame::changeEvent(event);
}

}  // namespace keyfern::ui
