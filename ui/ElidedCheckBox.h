// SPDX-License-Identifier: GPL-3.0-or-later
// A check box whose text, when its pane is too narrow, is drawn cut with "…", with the whole
// text added to its tooltip, instead of being clipped. Its text (and accessible name) stays whole.
#pragma once

#include <QCheckBox>

namespace keyfern::ui {

class ElidedCheckBox : public QCheckBox {
  Q_OBJECT

 public:
  explicit ElidedCheckBox(const QString& text = QString(), QWidget* parent = nullptr);

  // The tooltip shown while the text is whole; the whole text is put before it while cut.
  void setBaseToolTip(const QString& tip);
  bool isElided() const;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString shownText() const;
  QString baseToolTip_;
};

}  // namespace keyfern::ui
