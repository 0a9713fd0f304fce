// SPDX-License-Identifier: GPL-3.0-or-later
// otp --clip on a real X server (Xvfb): the code oathtool gives reaches the clipboard,
// marked as a secret for clipboard managers, and nothing is printed. One test in this
// program, since a process gets one QGuiApplication for one display.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>

#include <csignal>
#include <ctime>
#include <sys/wait.h>

#include "CliSupport.h"

using namespace keyfern;
using namespace keyfern::test;

namespace {

struct CliOtpClipboard : CliWorld {
  pid_t xvfb = -1;
  std::unique_ptr<QGuiApplication> app;

  void SetUp() override {
    CliWorld::SetUp();
    ASSERT_TRUE(HaveTool("Xvfb")) << "peer tool missing: Xvfb";
    ASSERT_TRUE(HaveTool("oathtool")) << "peer tool missing: oathtool";
    std::string display;
    for (int n = 190 + (getpid() % 100);; ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      display = ":" + std::to_string(n);
      break;
    }
    xvfb = fork();
    if (xvfb == 0) {
      freopen("/dev/null", "w", stderr);
      execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string sock = "/tmp/.X11-unix/X" + display.substr(1);
    for (int i = 0; i < 500 && !fs::exists(sock); ++i) QThread::msleep(10);
    ASSERT_TRUE(fs::exists(sock)) << "Xvfb did not start";
    setenv("DISPLAY", display.c_str(), 1);
    static int argc = 3;
    static char arg0[] = "test", arg1[] = "-platform", arg2[] = "xcb";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    app = std::make_unique<QGuiApplication>(argc, argv);
  }
  void TearDown() override {
    const fs::path lock = runtime / "keyfern-cli-clipboard.lock";
    if (fs::exists(lock)) {
      try {
        kill(static_cast<pid_t>(std::stol(ReadText(lock))), SIGUSR1);
      } catch (...) {
      }
    }
    app.reset();
    if (xvfb > 0) {
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    }
    unsetenv("DISPLAY");
    CliWorld::TearDown();
  }
  std::string clipboard() {
    const QMimeData* m = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    return m ? m->text().toStdString() : std::string();
  }
  std::string oathtoolAt(std::time_t t) {
    std::string out;
    EXPECT_EQ(test::Run("oathtool --totp -b JBSWY3DPEHPK3PXP --now=@" + std::to_string(t), &out), 0);
    return out.substr(0, out.find('\n'));
  }
};

TEST_F(CliOtpClipboard, TheCodeGoesToTheClipboardMarkedAsSecret) {
  put("a.pq", "pw\notpauth://totp/x?secret=JBSWY3DPEHPK3PXP\n");
  const std::time_t before = std::time(nullptr);
  auto r = cli("otp a --clip");
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string a = oathtoolAt(before), b = oathtoolAt(after);
  std::string got;
  for (int i = 0; i < 300 && got != a && got != b; ++i) {
    QCoreApplication::processEvents();
    got = clipboard();
    QThread::msleep(10);
  }
  EXPECT_TRUE(got == a || got == b) << "clipboard: " << got << ", oathtool: " << a << " or " << b;
  const QMimeData* m = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data("x-kde-passwordManagerHint"), QByteArray("secret"));
}

}  // namespace
