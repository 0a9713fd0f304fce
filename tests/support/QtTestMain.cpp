// SPDX-License-Identifier: GPL-3.0-or-later
// GoogleTest main for widget tests: a real QApplication on the offscreen platform,
// with HOME and the XDG folders pointed at a private temporary folder so no test
// touches a real user's settings.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <sys/stat.h>

int main(int argc, char** argv) {
  QTemporaryDir home;
  if (!home.isValid()) return 2;
  const QByteArray h = home.path().toLocal8Bit();
  setenv("HOME", h.constData(), 1);
  setenv("XDG_CONFIG_HOME", (h + "/.config").constData(), 1);
  setenv("XDG_DATA_HOME", (h + "/.local/share").constData(), 1);
  setenv("XDG_CACHE_HOME", (h + "/.cache").constData(), 1);
  const QByteArray runtime = h + "/runtime";
  mkdir(runtime.constData(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
  // No test reaches the machine's own buses; a test that needs one starts its own.
  const QByteArray noBus = "unix:path=" + runtime + "/no-bus";
  setenv("DBUS_SESSION_BUS_ADDRESS", noBus.constData(), 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", noBus.constData(), 1);
  if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
