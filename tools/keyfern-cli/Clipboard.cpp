// SPDX-License-Identifier: GPL-3.0-or-later
// --clip: keyfern-clipboard, a small background program, owns the clipboard (X11 keeps a
// selection only while its owner lives), marks the text for clipboard managers and empties
// the clipboard 45 seconds later, as the window does. It is a program of its own so that
// keyfern-cli itself does not load the graphical libraries on every run.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Cli.h"

namespace keyfern::cli {

Failure ClipboardAvailable() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display)
    return Fail(kNotReady, "--clip needs a display (DISPLAY is not set); leave out --clip to print the secret");
  return {};
}

Failure CopyToClipboard(const std::string& text) {
  if (Failure f = ClipboardAvailable()) return f;
  const char* display = std::getenv("DISPLAY");
  const std::string holder = CompanionProgram("keyfern-clipboard");
  if (holder.empty()) return Fail(kNotReady, "--clip needs keyfern-clipboard, which is not installed beside keyfern-cli");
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
    ::execl(holder.c_str(), "keyfern-clipboard", static_cast<char*>(nullptr));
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


}  // namespace keyfern::cli
