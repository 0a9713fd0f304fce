#include "Application.h"

#include <QApplication>
#include <QIcon>
#include <QThreadPool>

#include "MainWindow.h"
#include "Preferences.h"
#include "Shell.h"
#include "Theme.h"
#include "lib/Logger.h"
#include "lib/Security.h"

namespace keyfern::app {

void SetApplicationMetadata() {
  // The identifier as organisation makes QSettings (and so the preference store) live
  // under $XDG_CONFIG_HOME/org.keyfern.Keyfern/.
  QCoreApplication::setOrganizationName(appID);
  QCoreApplication::setOrganizationDomain("keyfern.org");
  QCoreApplication::setApplicationName(appName);
  QCoreApplication::setApplicationVersion(appVersion);
  QGuiApplication::setDesktopFileName(appID);
  QGuiApplication::setWindowIcon(QIcon(":/Icon-512.png"));
  qApp->setProperty("keyfernBuild", appBuild);
  qApp->setProperty("keyfernRelease", appRelease);
}

int Main(int& argc, char** argv) {
  HardenProcess();
  QApplication app(argc, argv);
  SetApplicationMetadata();
  ui::ApplyThemeNamed(app, ui::Preferences::Shared().String("AppTheme", ui::kThemeSystemDefault));
  Logger::SetDefault(std::make_shared<Logger>(nullptr, LogLevel::Info));
  return RunShell(ui::Preferences::Shared());
}

int RunShell(ui::Preferences& prefs, Shell::TreeFactory makeTree) {
  Shell shell(prefs, std::move(makeTree));
  if (const Error& err = shell.InitError()) {
    LogError("FileTree init failed", {{"error", err.Message()}});
    return 0;
  }
  QObject::connect(shell.Window(), &MainWindow::closed, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  shell.Show();
  qApp->exec();
  // Workers may still post to widgets; let them finish before the shell goes.
  QThreadPool::globalInstance()->waitForDone();
  return 0;
}

}  // namespace keyfern::app
