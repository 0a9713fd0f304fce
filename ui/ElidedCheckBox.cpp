// SPDX-License-Identifier: GPL-3.0-or-later
#include "ElidedCheckBox.h"

#include <QStyleOptionButton>
#include <QStylePainter>

namespace keyfern::ui {

ElidedCheckBox::ElidedCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}

void ElidedCheckBox::setBaseToolTip(const QString& tip) {
  baseToolTip_ = tip;
  setToolTip(tip);
}

QString ElidedCheckBox::shownText() const {
  QStyleOptionButton opt;
  initStyleOption(&opt);
  const QRect contents = style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, this);
  return fontMetrics().elidedText(text(), Qt::ElideRight, contents.width());
}

bool ElidedCheckBox::isElided() const { return !text().isEmpty() && shownText() != text(); }

QSize ElidedCheckBox::minimumSizeHint() const {
  QStyleOptionButton opt;
  initStyleOption(&opt);
  opt.text = QStringLiteral("M…");
  return style()->sizeFromContents(QStyle::CT_CheckBox, &opt, QSize(fontMetrics().horizontalAdvance(opt.text),
                                                                    fontMetrics().height()), this);
}

void ElidedCheckBox::paintEvent(QPaintEvent*) {
  QStylePainter p(this);
  QStyleOptionButton opt;
  initStyleOption(&opt);
  const QRect contents = style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, this);
  opt.text = fontMetrics().elidedText(text(), Qt::ElideRight, contents.width());
  const bool cut = opt.text != text();
  const QString tip = cut ? (baseToolTip_.isEmpty() ? text() : text() + QLatin1Char('\n') + baseToolTip_) : baseToolTip_;
  if (toolTip() != tip) setToolTip(tip);
  p.drawControl(QStyle::CE_CheckBox, opt);
}

}  // namespace keyfern::ui
