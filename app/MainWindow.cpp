// SPDX-License-Identifier: GPL-3.0-or-later
#include "MainWindow.h"

#include <QCloseEvent>

namespace keyfern::app {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {}

void MainWindow::CloseNow() {
  closeAllowed_ = true;
  // Qt ignores close() while a close event is being handled; closeEvent accepts instead.
  if (!inCloseEvent_) close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!closeAllowed_ && OnCloseRequested) {
    inCloseEvent_ = true;
    OnCloseRequested();
    inCloseEvent_ = false;
  }
  if (!closeAllowed_ && OnCloseRequested) {
    event->ignore();
    return;
  }
  closeAllowed_ = false;
  event->accept();
  emit closed();
}

}  // namespace keyfern::app
