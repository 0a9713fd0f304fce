// SPDX-License-Identifier: GPL-3.0-or-later
#include "Application.h"
#include "KeyfernVersion.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FileTree.h"
#include "Preferences.h"
#include "lib/Logger.h"
#include "TestSupport.h"

extern char** environ;

using keyfern::test::BinaryDir;
using keyfern::test::HaveTool;
using keyfern::test::ReadText;

using keyfern::test::TempDir;

namespace {

TEST(Application, MetadataIsNameVersionAndIcon) {
  keyfern::app::SetApplicationMetadata();
  EXPECT_EQ(QCoreApplication::applicationName(), "keyfern");
  EXPECT_EQ(QCoreApplication::applicationVersion(), "0.0.1");
  EXPECT_EQ(QGuiApplication::desktopFileName(), "org.keyfern.Keyfern");
  const QImage icon(":/Icon-512.png");
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.size(), QSize(512, 512));
  EXPECT_TRUE(icon.hasAlphaChannel());
  EXPECT_FALSE(QGuiApplication::windowIcon().isNull());

  // The preference store is keyed by the identifier, under XDG_CONFIG_HOME.
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  EXPECT_TRUE(keyfern::ui::Preferences::Shared().FilePath().startsWith(config + "/org.keyfern.Keyfern/"))
      << keyfern::ui::Preferences::Shared().FilePath().toStdString();
}

// Sets the X input focus of a display to a window id (1 = the pointer root) via libX11.
const char* const kSetFocusScript = R"(import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(sys.argv[1].encode())
if not d:
    sys.exit(2)
x.XSetInputFocus(d, int(sys.argv[2], 0), 0, 0)
x.XSync(d, 0)
)";

// Environment for a child: ours with some entries replaced.
std::vector<std::string> childEnv(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& [k, v] : set) replaced |= kv.rfind(k + "=", 0) == 0;
    if (!replaced) env.push_back(kv);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdoutFd, int keepFd = -1) {
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
    dup2(devnull, 2);
    if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The real program under a real X server: its window appears, core dumps are off, and
// nothing is printed on stdout.
TEST(Application, StartsUnderXWithItsWindowHardenedAndSilent) {
  std::string xvfb, xwininfo;
  ASSERT_EQ(keyfern::test::Run("command -v Xvfb", &xvfb), 0) << "Xvfb is required (package xvfb)";
  ASSERT_TRUE(HaveTool("xwininfo")) << "xwininfo is required (package x11-utils)";
  ASSERT_TRUE(HaveTool("import") && HaveTool("convert")) << "ImageMagick is required (package imagemagick)";
  ASSERT_TRUE(HaveTool("python3")) << "python3 is required";
  xvfb.erase(xvfb.find_last_not_of("\n") + 1);

  // Xvfb picks a free display and reports it on a pipe.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t server = spawn({xvfb, "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                              "1400x900x24"},
                             childEnv({}), -1, fds[1]);
  close(fds[1]);
  std::string display;
  pollfd pfd{fds[0], POLLIN, 0};
  char c;
  while (poll(&pfd, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') display += c;
  close(fds[0]);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  display = ":" + display;

  TempDir home;
  const std::string out = (home / "stdout").string();
  const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(outFd, 0);
  const std::string app = (BinaryDir() / "keyfern").string();
  const pid_t pid = spawn({app},
                          childEnv({{"DISPLAY", display},
                                    {"QT_QPA_PLATFORM", "xcb"},
                                    {"HOME", home.str()},
                                    {"XDG_CONFIG_HOME", (home / ".config").string()}}),
                          outFd);
  close(outFd);

  bool found = false;
  std::string tree;
  for (int i = 0; i < 100 && !found; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    keyfern::test::Run("xwininfo -display " + display + " -root -tree 2>/dev/null", &tree);
    found = tree.find("\"Keyfern 4.0.1\"") != std::string::npos;
  }
  std::smatch m;
  std::string window;
  if (std::regex_search(tree, m, std::regex(R"((0x[0-9a-f]+) "Keyfern 4.0.1")"))) window = m[1];

  // The privacy shield follows the real focus: give the window the X input focus, take
  // it away (to the pointer root), give it back, reading the centre pixel each time.
  const std::string focus = (home / "focus.py").string();
  keyfern::test::WriteFile(focus, kSetFocusScript);
  auto setFocus = [&](const std::string& target) {
    return keyfern::test::Run("python3 " + focus + " " + display + " " + target);
  };
  auto centreIsBlack = [&](bool wanted) {
    std::string pixel;
    for (int i = 0; i < 25; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // The window sits at the top left; its centre is at (600, 400).
      keyfern::test::Run("import -display " + display + " -window root -crop 1x1+600+400 png:- 2>/dev/null | "
                         "convert png:- -format '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]' info:",
                         &pixel);
      if ((pixel == "0,0,0") == wanted) return pixel;
    }
    return "timeout at " + pixel;
  };
  std::vector<std::string> shieldSteps;
  if (!window.empty()) {
    shieldSteps.push_back(setFocus(window) == 0 ? centreIsBlack(false) : "focus failed");
    shieldSteps.push_back(setFocus("1") == 0 ? centreIsBlack(true) : "focus failed");
    shieldSteps.push_back(setFocus(window) == 0 ? centreIsBlack(false) : "focus failed");
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const bool alive = waitpid(pid, nullptr, WNOHANG) == 0;
  std::string limits;
  if (alive) limits = ReadText("/proc/" + std::to_string(pid) + "/limits");
  stop(pid);
  stop(server);

  EXPECT_TRUE(found) << tree;
  EXPECT_TRUE(alive);
  EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max core file size\s+0\s+0\s)"))) << limits;
  // Silent but for saying once each that no bus is there for the screen locker and logind.
  std::string rest;
  int sessionBus = 0, systemBus = 0;
  std::istringstream said(ReadText(out));
  for (std::string line; std::getline(said, line);) {
    if (line.find("msg=\"No session bus: the screen locker cannot lock Keyfern\"") != std::string::npos) ++sessionBus;
    else if (line.find("msg=\"No system bus: neither a session lock nor sleep can lock Keyfern\"") != std::string::npos) ++systemBus;
    else rest += line + "\n";
  }
  EXPECT_EQ(sessionBus, 1);
  EXPECT_EQ(systemBus, 1);
  EXPECT_EQ(rest, "");
  ASSERT_EQ(shieldSteps.size(), 3u);
  EXPECT_NE(shieldSteps[0], "0,0,0") << "focused: shield hidden";
  EXPECT_EQ(shieldSteps[1], "0,0,0") << "focus elsewhere: shield shown";
  EXPECT_NE(shieldSteps[2], "0,0,0") << "focused again: shield hidden";
  for (const std::string& s : shieldSteps) EXPECT_EQ(s.find("timeout"), std::string::npos) << s;
}

// --help and --version answer on standard output with status 0 even without any display,
// so help2man can run the program at build time; the version is the window title's.
TEST(Application, HelpAndVersionAnswerWithoutDisplay) {
  const std::string app = (BinaryDir() / "keyfern").string();
  const std::string noDisplay = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ";
  const std::string title = keyfern::app::Shell::appTitle;
  struct Case {
    std::string args, expectedStart;
  };
  const Case cases[] = {
      {"--version", "keyfern " + title.substr(title.rfind(' ') + 1) + "\n" + keyfern::kLicenceNotice},
      {"--help", "Usage: keyfern [--help | --version]\n"},
      {"-h", "Usage: keyfern [--help | --version]\n"},
      {"-platform offscreen --version", "keyfern "},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(keyfern::test::Run(noDisplay + app + " " + c.args + " 2>/dev/null", &out), 0) << c.args;
    EXPECT_EQ(out.rfind(c.expectedStart, 0), 0u) << c.args << ": " << out;
  }
  std::string help;
  keyfern::test::Run(noDisplay + app + " --help", &help);
  EXPECT_EQ(help, keyfern::app::kHelpText);
  EXPECT_EQ(keyfern::test::Run(noDisplay + app + " --version >/dev/full 2>/dev/null"), 1) << "a failed write is reported";
}

// When the vault tree cannot be built, start-up logs why and ends without a window or an
// event loop, and the exit status is still 0.
TEST(Application, TreeFailureLogsAndEndsWithoutWindow) {
  TempDir dir;
  keyfern::ui::Preferences prefs(QString::fromStdString((dir.path() / "prefs.ini").string()));
  const QString vault = QString::fromStdString(dir.path().string());
  prefs.SetString("LastDirectoryLoaded", vault);

  std::ostringstream log;
  auto previous = keyfern::Logger::SetDefault(std::make_shared<keyfern::Logger>(&log, keyfern::LogLevel::Info));
  QString parentTitle;
  auto failingTree = [&](QWidget* parent) -> keyfern::Result<std::unique_ptr<keyfern::ui::FileTree>> {
    parentTitle = parent ? parent->windowTitle() : QString();
    return keyfern::Error::New("no room for the tree");
  };
  // Should the event loop run after all, end it so the test fails rather than hangs.
  bool loopRan = false;
  QTimer::singleShot(0, qApp, [&] {
    loopRan = true;
    QCoreApplication::quit();
  });
  const int status = keyfern::app::RunShell(prefs, failingTree);
  keyfern::Logger::SetDefault(previous);

  EXPECT_EQ(status, 0);
  EXPECT_FALSE(loopRan);
  EXPECT_EQ(parentTitle, "Keyfern 4.0.1");
  const std::string line = log.str();
  EXPECT_NE(line.find("level=ERROR"), std::string::npos) << line;
  EXPECT_NE(line.find("msg=\"FileTree init failed\""), std::string::npos) << line;
  EXPECT_NE(line.find("error=\"no room for the tree\""), std::string::npos) << line;
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
  // Nothing after the tree ran: the stored vault was not reloaded or rewritten.
  EXPECT_EQ(prefs.String("LastDirectoryLoaded"), vault);
  QCoreApplication::processEvents();
}

}  // namespace
