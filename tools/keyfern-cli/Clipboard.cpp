// --clip: a small background process owns the clipboard (X11 keeps a selection only while
// its owner lives), marks the text for clipboard managers, and empties the clipboard 45
// seconds later, as the window does. A newer copy takes over from an older holder, so only
// the last copy's countdown clears it.
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Cli.h"
#include "lib/Security.h"

namespace keyfern::cli {

namespace {

constexpr int kClearAfterSeconds = 45;
constexpr const char* kHolderArg = "--clipboard-holder";

// The lock that names the current holder: $XDG_RUNTIME_DIR/keyfern-cli-clipboard.lock.
std::string lockPath() {
  const char* d = std::getenv("XDG_RUNTIME_DIR");
  if (!d || d[0] != '/') return {};
  return std::string(d) + "/keyfern-cli-clipboard.lock";
}

}  // namespace

Failure CopyToClipboard(const std::string& text) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display)
    return Fail(kNotReady, "--clip needs a display (DISPLAY is not set); print the secret instead, without --clip");
  int in[2], status[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0)
    return Fail(kFailed, Error::Sys("pipe", "clipboard", errno));
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(kFailed, Error::Sys("fork", "clipboard", errno));
  if (pid == 0) {
    // A new session, so the holder outlives the terminal and its Ctrl+C.
    ::setsid();
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(status[1], 3);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl("/proc/self/exe", "keyfern-cli", kHolderArg, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(status[1]);
  const bool sent = WriteAll(in[1], text.data(), text.size());
  ::close(in[1]);
  std::string answer;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(status[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(status[0]);
  if (!sent || answer.rfind("ok", 0) != 0) {
    int st;
    ::waitpid(pid, &st, WNOHANG);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return Fail(kNotReady, "cannot use the clipboard on display " + std::string(display) +
                               (answer.empty() ? std::string() : ": " + answer));
  }
  return {};
}

int ClipboardHolder(int argc, char** argv) {
  (void)DisableDumps();
  (void)::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT);
  auto tell = [](const std::string& s) {
    (void)WriteAll(3, s.data(), s.size());
  };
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

bool IsClipboardHolder(int argc, char** argv) { return argc == 2 && std::strcmp(argv[1], kHolderArg) == 0; }

}  // namespace keyfern::cli
