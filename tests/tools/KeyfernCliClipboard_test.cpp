// SPDX-License-Identifier: GPL-3.0-or-later
// show --clip on a real X server (Xvfb): the line reaches the clipboard marked as a secret for
// clipboard managers, a newer copy takes over from an older holder, and the holder empties the
// clipboard when it is told to stop (as it does when its 45 seconds are over).
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>

#include <csignal>
#include <sys/wait.h>

#include "CliSupport.h"

using namespace keyfern;
using namespace keyfern::test;

namespace {

struct CliClipboard : CliWorld {
  pid_t xvfb = -1;
  std::string display;
  std::unique_ptr<QGuiApplication> app;

  void SetUp() override {
    CliWorld::SetUp();
    ASSERT_TRUE(HaveTool("Xvfb")) << "peer tool missing: Xvfb";
    for (int n = 90 + (getpid() % 100);; ++n) {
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
    // The holder of the last copy goes with the server.
    if (pid_t h = holder(); h > 0) kill(h, SIGUSR1);
    app.reset();
    if (xvfb > 0) {
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    }
    unsetenv("DISPLAY");
    CliWorld::TearDown();
  }
  pid_t holder() {
    const fs::path lock = runtime / "keyfern-cli-clipboard.lock";
    if (!fs::exists(lock)) return -1;
    try {
      return static_cast<pid_t>(std::stol(ReadText(lock)));
    } catch (...) {
      return -1;
    }
  }
  // The clipboard as another program sees it, once it shows `want`.
  bool clipboardShows(const QString& want) {
    for (int i = 0; i < 300; ++i) {
      QCoreApplication::processEvents();
      const QMimeData* m = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
      if (m && m->text() == want) return true;
      QThread::msleep(10);
    }
    return false;
  }
};

TEST_F(CliClipboard, CopiesMarkedLineHandsOverAndClears) {
  put("a.pq", "  first line  \nsecond line\n");
  auto r = cli("show a --clip");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");  // nothing printed
  ASSERT_TRUE(clipboardShows("first line"));
  const QMimeData* m = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data("x-kde-passwordManagerHint"), QByteArray("secret"));
  const pid_t first = holder();
  ASSERT_GT(first, 0);

  // A newer copy takes over; the older holder leaves without clearing.
  ASSERT_EQ(cli("show a --clip --line 2").code, 0);
  ASSERT_TRUE(clipboardShows("second line"));
  const pid_t second = holder();
  EXPECT_NE(second, first);
  for (int i = 0; i < 300 && kill(first, 0) == 0; ++i) QThread::msleep(10);
  EXPECT_NE(kill(first, 0), 0) << "the older holder is still running";
  EXPECT_TRUE(clipboardShows("second line"));

  // Told to stop, the holder empties the clipboard first.
  ASSERT_EQ(kill(second, SIGTERM), 0);
  EXPECT_TRUE(clipboardShows(""));

  // Without a display nothing is copied, and the program says why.
  unsetenv("DISPLAY");
  r = cli("show a --clip");
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("needs a display"), std::string::npos) << r.err;
  auto g = cli("generate b --clip");
  EXPECT_EQ(g.code, 4);
  EXPECT_FALSE(fs::exists(vault / "b.pq"));
}

}  // namespace
