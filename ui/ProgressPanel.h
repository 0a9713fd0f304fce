// SPDX-License-Identifier: GPL-3.0-or-later
// A bar with "n of N" and a Cancel button that follows a Progress shared with a worker.
// The panel reads the counts on a short timer, so a worker never posts per item.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "lib/Progress.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace keyfern::ui {

class ProgressPanel : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressPanel(QWidget* parent = nullptr);

  // Shows the panel with its caption and follows progress until Stop.
  void Follow(const QString& caption, std::shared_ptr<Progress> progress);
  // Hides the panel and lets go of the progress.
  void Stop();
  bool Following() const { return progress_ != nullptr; }
  // The text the bar shows now ("3 of 10"; the count alone while the total is unknown).
  QString Text() const;

  QLabel* uiCaption = nullptr;
  QProgressBar* uiBar = nullptr;
  QPushButton* uiCancelButton = nullptr;

 private:
  void refresh();

  std::shared_ptr<Progress> progress_;
  QTimer* timer_ = nullptr;
};

}  // namespace keyfern::ui
