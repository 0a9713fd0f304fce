// SPDX-License-Identifier: GPL-3.0-or-later
// A read-only text that wraps at any character, for long unbroken strings such as
// paths, fingerprints and post-quantum recipient strings, which QLabel cannot break.
#pragma once

#include <QFrame>
#include <QString>

class QTextLayout;

namespace keyfern::ui {

class CharWrapLabel : public QFrame {
  Q_OBJECT

 public:
  explicit CharWrapLabel(const QString& text = QString(), QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Lays the text out in the given width; returns the height used.
  int layoutText(QTextLayout& layout, int width) const;

  QString text_;
};

}  // namespace keyfern::ui
