// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProgressPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

namespace keyfern::ui {

ProgressPanel::ProgressPanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("progressPanel"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  uiCaption = new QLabel;
  uiBar = new QProgressBar;
  uiBar->setTextVisible(true);
  uiBar->setAccessibleName(QStringLiteral("Progress"));
  uiCancelButton = new QPushButton(QStringLiteral("Cancel"));
  row->addWidget(uiCaption);
  row->addWidget(uiBar, 1);
  row->addWidget(uiCancelButton);
  connect(uiCancelButton, &QPushButton::clicked, this, [this] {
    if (!progress_) return;
    progress_->Cancel();
    // The item in progress is finished first; the button says so until the worker stops.
    uiCancelButton->setEnabled(false);
    uiCancelButton->setText(QStringLiteral("Stopping..."));
  });
  timer_ = new QTimer(this);
  timer_->setInterval(100);
  connect(timer_, &QTimer::timeout, this, &ProgressPanel::refresh);
  hide();
}

void ProgressPanel::Follow(const QString& caption, std::shared_ptr<Progress> progress) {
  progress_ = std::move(progress);
  uiCaption->setText(caption);
  uiCancelButton->setEnabled(true);
  uiCancelButton->setText(QStringLiteral("Cancel"));
  refresh();
  timer_->start();
  show();
}

void ProgressPanel::Stop() {
  timer_->stop();
  progress_.reset();
  hide();
}

QString ProgressPanel::Text() const { return uiBar->format(); }

void ProgressPanel::refresh() {
  if (!progress_) return;
  const auto total = static_cast<long long>(progress_->Total());
  const auto done = static_cast<long long>(progress_->Done());
  if (total == 0) {
    uiBar->setRange(0, 0);  // busy until the total is known
    uiBar->setFormat(QString::number(done));
    return;
  }
  // Counts go to the bar scaled to a range an int holds.
  uiBar->setRange(0, 1000);
  uiBar->setValue(static_cast<int>(std::min(done, total) * 1000 / total));
  uiBar->setFormat(QStringLiteral("%1 of %2").arg(done).arg(total));
}

}  // namespace keyfern::ui
