// SPDX-License-Identifier: GPL-3.0-or-later
// The master window: closing it ends the application. A close request goes to the
// shell's close guard; the window closes only when the shell allows it.
#pragma once

#include <QMainWindow>
#include <functional>

namespace keyfern::app {

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);

  // Called instead of closing when the user (or the system) asks to close.
  std::function<void()> OnCloseRequested;

  // Closes for real, bypassing OnCloseRequested.
  void CloseNow();

 signals:
  // The window has closed; start-up ends the event loop on it.
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool closeAllowed_ = false;
  bool inCloseEvent_ = false;
};

}  // namespace keyfern::app
