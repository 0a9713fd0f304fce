// SPDX-License-Identifier: GPL-3.0-or-later
#include "FormWidgets.h"

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

namespace keyfern::ui {

QLabel* PlainLabel(const QString& text, bool bold, bool italic) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  if (bold || italic) {
    QFont f = l->font();
    f.setBold(bold);
    f.setItalic(italic);
    l->setFont(f);
  }
  return l;
}

QFrame* HSeparator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QPushButton* FormButton(const QString& text, const QIcon& icon) {
  auto* b = new QPushButton(icon, text);
  b->setAutoDefault(false);
  return b;
}

}  // namespace keyfern::ui
