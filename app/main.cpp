#include <QApplication>
#include <QMainWindow>

#include "Security.h"

int main(int argc, char** argv) {
  keyfern::HardenProcess();
  QApplication app(argc, argv);
  QMainWindow window;
  window.setWindowTitle("Keyfern 4.0.1");
  window.resize(1200, 800);
  window.show();
  return app.exec();
}
