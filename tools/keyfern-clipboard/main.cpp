// SPDX-License-Identifier: GPL-3.0-or-later
// keyfern-clipboard: holds one text on the X clipboard for keyfern-cli --clip, marked as a
// secret for clipboard managers, and empties the clipboard 45 seconds later, as the window
// does. The text comes on standard input; descriptor 3 gets "ok" once the clipboard holds
// it (or an error). A newer holder takes over from an older one, so only the last copy's
// countdown clears the clipboard. Not meant to be started by hand.
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "lib/Security.h"

namespace {

constexpr int kClearAfterSeconds = 45;

// The lock that names the current holder: $XDG_RUNTIME_DIR/keyfern-cli-clipboard.lock.
std::string lockPath() {
  const char* d = std::getenv("XDG_RUNTIME_DIR");
  if (!d || d[0] != '/') return {};
  return std::string(d) + "/keyfern-cli-clipboard.lock";
}

void tell(const std::string& s) {
  const char* p = s.data();
  std::size_t n = s.size();
  while (n > 0) {
    const ssize_t w = ::write(3, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace keyfern;
  (void)DisableDumps();
  (void)::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT);
  QByteArray text;
  {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, n);
    }
    Burn(buf, sizeof buf);
  }
  // Signals arrive through a descriptor the event loop watches: TERM, INT and HUP clear
  // the clipboard first; USR1 means a newer holder took over.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&sigs, s);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  const int sfd = ::signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);

  qputenv("QT_QPA_PLATFORM", "xcb");
  int qargc = 1;
  char* qargv[] = {argv[0], nullptr};
  (void)argc;
  QGuiApplication app(qargc, qargv);
  auto* mime = new QMimeData;
  mime->setText(QString::fromUtf8(text));
  mime->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  text.fill('\0');
  text.clear();
  QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);

  // Take over from an earlier holder: it leaves without clearing, and its lock passes here.
  const std::string lock = lockPath();
  int lockFd = -1;
  if (!lock.empty()) {
    lockFd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd >= 0) {
      struct flock fl{};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (::fcntl(lockFd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0) ::kill(fl.l_pid, SIGUSR1);
      fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      while (::fcntl(lockFd, F_SETLKW, &fl) != 0 && errno == EINTR) {
      }
      const std::string pid = std::to_string(::getpid()) + "\n";
      (void)::ftruncate(lockFd, 0);
      (void)::pwrite(lockFd, pid.data(), pid.size(), 0);
    }
  }
  tell("ok\n");
  ::close(3);

  auto clearAndQuit = [] {
    QGuiApplication::clipboard()->setText(QString(), QClipboard::Clipboard);
    QCoreApplication::quit();
  };
  QTimer::singleShot(kClearAfterSeconds * 1000, &app, clearAndQuit);
  QSocketNotifier notifier(sfd, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [sfd, clearAndQuit] {
    struct signalfd_siginfo si{};
    if (::read(sfd, &si, sizeof si) != sizeof si) return;
    if (si.ssi_signo == SIGUSR1) QCoreApplication::quit();
    else clearAndQuit();
  });
  app.exec();
  if (lockFd >= 0) ::close(lockFd);
  return 0;
}

