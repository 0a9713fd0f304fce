// SPDX-License-Identifier: GPL-3.0-or-later
#include "Terminal.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "Security.h"

keyfern::Result<std::string> ReadPassphrase(const std::string& prompt) {
  using keyfern::Error;
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error::New("a passphrase is needed but there is no terminal to read it from");
  std::string line = prompt + " ";
  (void)!::write(fd, line.data(), line.size());
  termios old{};
  bool restore = ::tcgetattr(fd, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSANOW, &quiet);
  }
  std::string pass;
  pass.reserve(1024);  // growth would leave copies behind
  char c;
  for (;;) {
    ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || c == '\n') break;
    pass.push_back(c);
  }
  c = 0;
  if (!pass.empty() && pass.back() == '\r') pass.pop_back();
  if (restore) ::tcsetattr(fd, TCSANOW, &old);
  ::close(fd);
  if (pass.empty()) return Error::New("passphrase can't be empty");
  return pass;
}
