// SPDX-License-Identifier: GPL-3.0-or-later
// A one-line label that, when its pane is too narrow, shows its text cut with "…" and the
// whole text as a tooltip, instead of clipping it. Its text (and so its accessible name)
// stays whole.
#pragma once

#include <QLabel>

namespace keyfern::ui {

class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(const QString& text = QString(), QWidget* parent = nullptr);

  // Whether the text drawn now is cut.
  bool isElided() const;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString shownText() const;
};

}  // namespace keyfern::ui
