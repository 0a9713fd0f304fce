// SPDX-License-Identifier: GPL-3.0-or-later
#include "Application.h"

#include <QApplication>
#include <QIcon>
#include <QThreadPool>
#include <cstdio>
#include <cstring>
#include <string>

#include "KeyfernVersion.h"
#include "MainWindow.h"
#include "Preferences.h"
#include "ImportDialog.h"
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

const char* const kHelpText =
    "Usage: keyfern [--help | --version]\n"
    "Open Keyfern's main window: a password manager whose vault is an ordinary folder, with\n"
    "every secret a file of its own, encrypted to its own recipients (age v1 files with\n"
    "post-quantum recipients, or legacy OpenPGP files).\n"
    "\n"
    "Keyfern takes no other arguments: the vault, the key files and the theme are chosen\n"
    "in the window and remembered between runs.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print this help and exit.\n"
    "      --version  Print the version and exit.\n";

std::optional<int> AnswerInfoArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* text = nullptr;
    std::string version;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      text = kHelpText;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      version = std::string(appName) + " " + kProgramVersion + "\n" + kLicenceNotice;
      text = version.c_str();
    } else {
      continue;
    }
    // A failed write (a closed pipe, a full disk) is an error, not a silent success.
    const bool written = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
    return written ? 0 : 1;
  }
  return std::nullopt;
}

int Main(int& argc, char** argv) {
  HardenProcess();
  if (const std::optional<int> status = AnswerInfoArguments(argc, argv)) return *status;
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
  ui::WaitForImportWorkers();
  return 0;
}

}  // namespace keyfern::app
