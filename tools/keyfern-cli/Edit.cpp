// SPDX-License-Identifier: GPL-3.0-or-later
// edit: the secret in the user's editor, through a private copy in memory-backed storage
// that is wiped and removed on every way out, signals included.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "Args.h"
#include "Cli.h"
#include "lib/ScopeGuard.h"
#include "lib/Security.h"

namespace keyfern::cli {

namespace {

// What the signal handler needs, set before the copy exists. Plain arrays: the handler
// may use only async-signal-safe calls.
char gDir[4096];
volatile sig_atomic_t gHaveDir = 0;
volatile pid_t gChild = 0;

// Overwrites with zeros and removes every file in the private folder (the copy and
// whatever the editor put beside it: swap and backup files), then the folder. Only raw
// system calls, so it can run in a signal handler.
void wipeFolder() {
  if (!gHaveDir) return;
  const int dfd = ::open(gDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd >= 0) {
    alignas(8) char buf[4096];
    static char zeros[4096];
    for (int round = 0; round < 4; ++round) {
      bool removed = false;
      ::lseek(dfd, 0, SEEK_SET);
      for (;;) {
        const long n = ::syscall(SYS_getdents64, dfd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
          auto* d = reinterpret_cast<struct dirent64*>(buf + off);
          off += d->d_reclen;
          const char* name = d->d_name;
          if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
          const int fd = ::openat(dfd, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
          if (fd >= 0) {
            struct stat st;
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
              off_t left = st.st_size;
              while (left > 0) {
                const ssize_t w = ::write(fd, zeros, left < (off_t)sizeof zeros ? (size_t)left : sizeof zeros);
                if (w <= 0) break;
                left -= w;
              }
              ::fsync(fd);
            }
            ::close(fd);
          }
          if (::unlinkat(dfd, name, 0) == 0 || ::unlinkat(dfd, name, AT_REMOVEDIR) == 0) removed = true;
        }
      }
      if (!removed) break;
    }
    ::close(dfd);
  }
  ::rmdir(gDir);
  gHaveDir = 0;
}

void onSignal(int sig) {
  if (gChild > 0) {
    // The editor goes first, so it cannot write the copy back after the wipe.
    ::kill(gChild, SIGTERM);
    for (int i = 0; i < 40; ++i) {
      int st;
      if (::waitpid(gChild, &st, WNOHANG) != 0) break;
      struct timespec ts{0, 50 * 1000 * 1000};
      ::nanosleep(&ts, nullptr);
    }
  }
  wipeFolder();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  ::_exit(128 + sig);
}

// The folder for the copy: $XDG_RUNTIME_DIR, only when it is the user's own and in memory.
Failure runtimeFolder(std::string* out) {
  const char* d = std::getenv("XDG_RUNTIME_DIR");
  if (!d || d[0] != '/')
    return Fail(kNotReady, "edit needs XDG_RUNTIME_DIR (a private folder in memory) for the plaintext copy, "
                           "and it is not set; nothing was opened");
  struct stat st{};
  if (::stat(d, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077))
    return Fail(kNotReady, std::string("XDG_RUNTIME_DIR ") + d + " is not a private folder of yours (mode 0700); nothing was opened");
  struct statfs fs{};
  if (::statfs(d, &fs) != 0 || (fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC))
    return Fail(kNotReady, std::string("XDG_RUNTIME_DIR ") + d + " is not in memory (tmpfs); the plaintext copy "
                           "would reach the disk, so nothing was opened");
  *out = d;
  return {};
}

Failure readBack(const std::string& path, Bytes* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(kCancelled, "the editor left no file behind; nothing was saved");
  auto closer = ScopeExit([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kCancelled, "the edited copy is not a file; nothing was saved");
  if (st.st_size > kMaxSecretSize) return Fail(kBadInput, "the edited secret is larger than 16 MiB; nothing was saved");
  out->resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out->resize(got);
  return {};
}

}  // namespace

int CmdEdit(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("edit", args, {}, &a)) return Report(f);
  if (a.pos.size() != 1) return Report(Fail(kUsage, "edit: give one PATH"));
  std::string runtime;
  if (Failure f = runtimeFolder(&runtime)) return Report(f);
  std::string abs, rel;
  if (Failure f = c.Resolve(a.pos[0], &abs, &rel)) return Report(f);
  if (Failure f = c.Writable(rel, a.pos[0])) return Report(f);
  Secret s;
  Failure f = c.FindSecret(a.pos[0], &s);
  const bool existing = !f;
  if (f && f.message.rfind("no such secret", 0) != 0) return Report(f);

  Bytes before;
  auto wipeBefore = ScopeExit([&] { Burn(before); });
  if (existing)
    if (Failure g = c.Decrypt(s, &before)) return Report(g);

  // The private folder and the copy; the guard and the handlers remove them.
  const std::string tmpl = runtime + "/keyfern-cli.XXXXXX";
  if (tmpl.size() >= sizeof gDir) return Report(Fail(kNotReady, "XDG_RUNTIME_DIR is too long"));
  std::memcpy(gDir, tmpl.c_str(), tmpl.size() + 1);
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction oldInt{}, oldTerm{}, oldHup{}, oldQuit{};
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  sigaction(SIGHUP, &sa, &oldHup);
  sigaction(SIGQUIT, &sa, &oldQuit);
  auto restore = ScopeExit([&] {
    wipeFolder();
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
  });
  {
    sigset_t block, old;
    sigfillset(&block);
    sigprocmask(SIG_BLOCK, &block, &old);
    const bool made = ::mkdtemp(gDir) != nullptr;
    if (made) gHaveDir = 1;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (!made) return Report(Fail(kFailed, Error::Sys("mkdtemp", tmpl, errno)));
  }
  std::string base = (existing ? s.rel : rel);
  base = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
  if (auto dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
  const std::string copy = std::string(gDir) + "/" + base + ".txt";
  {
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Report(Fail(kFailed, Error::Sys("create", copy, errno)));
    const bool ok = WriteAll(fd, before.data(), before.size());
    ::close(fd);
    if (!ok) return Report(Fail(kFailed, Error::Sys("write", copy, errno)));
  }

  // The editor: $VISUAL, then $EDITOR, then vi; run through the shell so that a command
  // with arguments ("code --wait") works. Ctrl+C belongs to the editor meanwhile.
  std::string editor;
  if (const char* v = std::getenv("VISUAL"); v && *v) editor = v;
  else if (const char* e = std::getenv("EDITOR"); e && *e) editor = e;
  else editor = "vi";
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  struct sigaction keepInt{}, keepQuit{};
  sigaction(SIGINT, &ign, &keepInt);
  sigaction(SIGQUIT, &ign, &keepQuit);
  const pid_t child = ::fork();
  if (child < 0) return Report(Fail(kFailed, Error::Sys("fork", "editor", errno)));
  if (child == 0) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaction(sig, &dfl, nullptr);
    const std::string script = editor + " \"$1\"";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), "keyfern-cli-editor", copy.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  gChild = child;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  gChild = 0;
  sigaction(SIGINT, &keepInt, nullptr);
  sigaction(SIGQUIT, &keepQuit, nullptr);
  if (WIFSIGNALED(status))
    return Report(Fail(kCancelled, "the editor was interrupted; nothing was saved"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Report(Fail(kCancelled, "the editor (" + editor + ") failed with status " +
                                       std::to_string(WEXITSTATUS(status)) + "; nothing was saved"));

  Bytes after;
  auto wipeAfter = ScopeExit([&] { Burn(after); });
  if (Failure g = readBack(copy, &after)) return Report(g);
  wipeFolder();
  if (existing && after == before) {
    if (::isatty(STDERR_FILENO) == 1) std::fprintf(stderr, "No changes to %s\n", s.rel.c_str());
    return kOk;
  }
  if (!existing && after.empty()) {
    if (::isatty(STDERR_FILENO) == 1) std::fprintf(stderr, "Nothing written; %s was not created\n", rel.c_str());
    return kOk;
  }
  std::string finalPath;
  Failure g = existing ? c.Save(s.path, true, after, &finalPath) : Failure{};
  if (!existing) {
    g = c.MakeParents(abs);
    if (!g) g = c.Save(abs, false, after, &finalPath);
  }
  if (g) {
    g.message += " (your edit was not saved)";
    return Report(g);
  }
  if (::isatty(STDERR_FILENO) == 1) std::fprintf(stderr, "Saved %s\n", c.Relative(finalPath).c_str());
  return kOk;
}

}  // namespace keyfern::cli
