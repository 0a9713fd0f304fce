// SPDX-License-Identifier: GPL-3.0-or-later
// init: a new passphrase-protected hybrid identity, and the settings pointed at it.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "Args.h"
#include "Cli.h"
#include "Terminal.h"
#include "lib/AgeProvider.h"
#include "lib/ScopeGuard.h"
#include "lib/Security.h"

namespace keyfern::cli {

namespace {

// Creates a folder and its missing parents with mode 0700.
Error makeDirs(const std::string& dir) {
  std::string at;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    at = dir.substr(0, pos);
    if (at.empty()) continue;
    struct stat st{};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error::New("not a folder: " + at);
      continue;
    }
    if (::mkdir(at.c_str(), 0700) != 0) return Error::Sys("mkdir", at, errno);
  }
  return {};
}

std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return p;
  return std::string(cwd) + "/" + p;
}

std::string defaultIdentityPath() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return std::string(d) + "/keyfern/keyfern_pq_key.txt";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/keyfern/keyfern_pq_key.txt";
}

}  // namespace

int CmdInit(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("init", args, {}, &a)) return Report(f);
  if (a.pos.size() > 1) return Report(Fail(kUsage, "init: one IDENTITY_FILE at most"));
  const std::string path = absolute(!a.pos.empty() ? a.pos[0] : c.InitIdentityPath().value_or(defaultIdentityPath()));
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0)
    return Report(Fail(kBadInput, path + " exists already; an identity is never overwritten"));
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty())
    if (Error err = makeDirs(dir)) return Report(Fail(kFailed, err));

  std::string pass, again;
  auto wipe = ScopeExit([&] {
    BurnString(pass);
    BurnString(again);
  });
  if (Failure f = c.ReadSecretLine("Passphrase for the new identity:", &pass)) return Report(f);
  if (pass.empty()) return Report(Fail(kBadInput, "the identity needs a passphrase"));
  if (!c.PassphraseFromFd()) {
    if (Failure f = c.ReadSecretLine("Again:", &again)) return Report(f);
    if (pass != again) return Report(Fail(kBadInput, "the two passphrases differ; nothing was created"));
  }
  if (Error err = GeneratePQIdentity(path, pass)) return Report(Fail(kFailed, err));

  // The vault, when one was named for this run: created if missing, remembered.
  std::string vault;
  if (c.NamedVault()) {
    if (Error err = makeDirs(absolute(*c.NamedVault()))) return Report(Fail(kFailed, err));
    if (Failure f = c.Root(&vault)) return Report(f);
    if (Error err = c.SetPref("LastDirectoryLoaded", vault)) return Report(Fail(kFailed, err));
  }
  const std::string previous = c.Pref("AgeIdentityPath");
  if (Error err = c.SetPref("AgeIdentityPath", path)) return Report(Fail(kFailed, err));
  if (Error err = c.SetPref("EncryptionMode", "age")) return Report(Fail(kFailed, err));
  (void)c.BumpPrefTrigger();

  // The public key, read back through the identity just written.
  auto ap = NewAgeProvider(path, pass);
  if (!ap || ap.value->GetRecipients().empty()) return Report(Fail(kFailed, "reading the new identity back: " + ap.err.Message()));
  std::string text = ap.value->GetRecipients().front();
  if (::isatty(STDERR_FILENO) == 1) {
    std::fprintf(stderr, "Created %s%s\nYour public key (give it to people who share secrets with you):\n",
                 path.c_str(), vault.empty() ? "" : (" for the vault " + vault).c_str());
    if (!previous.empty() && previous != path)
      std::fprintf(stderr, "(the settings named %s before; that file was left as it is)\n", previous.c_str());
  }
  text += "\n";
  (void)WriteAll(STDOUT_FILENO, text.data(), text.size());
  return kOk;
}

}  // namespace keyfern::cli
