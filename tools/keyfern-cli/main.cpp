// SPDX-License-Identifier: GPL-3.0-or-later
// keyfern-cli: the vault from a terminal, on the same core and settings as the window.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "Args.h"
#include "Cli.h"
#include "lib/Security.h"
#include "KeyfernVersion.h"

#ifndef KEYFERN_VERSION
#define KEYFERN_VERSION "0"
#endif

using namespace keyfern;
using namespace keyfern::cli;

namespace {

// One text for --help and the manual page made from it.
constexpr const char* kHelp =
    "Usage: keyfern-cli [OPTION]... COMMAND [ARGUMENT]...\n"
    "Use a Keyfern vault from a terminal: list, read, write, share and upgrade its secrets.\n"
    "\n"
    "keyfern-cli reads the settings of the Keyfern window (the vault folder, the age\n"
    "identity file, the GnuPG folder and the format for new files); the options below\n"
    "override them for one run. PATH is a secret's path inside the vault, with or\n"
    "without its \".pq\" or \".gpg\" ending. Passphrases are read from the terminal\n"
    "without echo, or from --passphrase-fd; never from the command line or the environment.\n"
    "On a terminal the output is for people; through a pipe it is one stable,\n"
    "tab-separated record per line.\n"
    "\n"
    "Commands:\n"
    "  ls [PATH] [--json]      the vault's tree, folders first, with each file's format\n"
    "                          (the trash only when PATH names it)\n"
    "  show PATH [--line N] [--clip]\n"
    "                          print the secret, or its line N; --clip puts the first\n"
    "                          line (or line N) on the clipboard and clears it after 45 seconds\n"
    "  insert PATH [--multiline] [--force]\n"
    "                          store a secret typed twice without echo, or read from\n"
    "                          standard input (its first line, or all of it with\n"
    "                          --multiline); --force replaces an existing one\n"
    "  generate PATH [LENGTH] [--no-symbols] [--clip] [--in-place | --force]\n"
    "                          a random password of LENGTH (4-128, default 24)\n"
    "                          characters, symbols included unless --no-symbols;\n"
    "                          --in-place puts it on a new first line of an existing secret\n"
    "  edit PATH               edit in $VISUAL or $EDITOR through a private copy under\n"
    "                          $XDG_RUNTIME_DIR, wiped afterwards; saves when changed\n"
    "  rm [-r] PATH...         move secrets (or folders, with -r) to the vault's trash\n"
    "  mv [--force] SOURCE DESTINATION\n"
    "                          rename or move inside the vault; never replaces an entry\n"
    "                          unless --force, which trashes it first\n"
    "  cp [--force] SOURCE DESTINATION\n"
    "                          copy a secret, encrypted as it is\n"
    "  find TEXT               secrets and folders whose name contains TEXT\n"
    "  grep [-i] [-F] PATTERN  search the decrypted secrets (in memory) for an extended\n"
    "                          regular expression, or a fixed string with -F\n"
    "  recipients PATH         who can open a secret\n"
    "  share PATH CONTACT      give a contact access to a secret\n"
    "  revoke CONTACT [PATH]   take a contact's access away from every secret (or from\n"
    "                          PATH, a secret or a folder)\n"
    "  contacts [add NAME KEY | rm NAME]\n"
    "                          list your keys and contacts, add or remove an age contact\n"
    "  upgrade PATH | --all    re-encrypt legacy OpenPGP secrets to the post-quantum format\n"
    "  audit                   count the vault's secrets by format and score its protection\n"
    "  init [IDENTITY_FILE]    create a passphrase-protected post-quantum identity and\n"
    "                          point the settings at it (and at --vault, when given)\n"
    "  import [--format F] SOURCE [--into FOLDER] [--dry-run]\n"
    "                          bring in another manager's secrets: a KeePass database\n"
    "                          (.kdbx), a KeePass XML, KeePassXC CSV, Bitwarden JSON or CSV,\n"
    "                          1Password 1PUX or CSV, Chrome or Firefox CSV export, a pass\n"
    "                          store or a passage store (a folder). F is one of kdbx,\n"
    "                          keepass-xml, keepassxc-csv, bitwarden-json, bitwarden-csv,\n"
    "                          1pux, 1password-csv, chrome-csv, firefox-csv, pass, passage;\n"
    "                          without --format it is told from the content. A preview\n"
    "                          (counts per folder, name clashes, what is skipped and why)\n"
    "                          comes first; on a terminal nothing is written until you\n"
    "                          confirm (--yes answers ahead), --dry-run shows it only.\n"
    "                          A database's password comes from the terminal or\n"
    "                          --passphrase-fd (with no terminal at all: standard input).\n"
    "                          --on-clash skip|rename|replace (default rename; replace\n"
    "                          moves the existing secret to the trash), --to CONTACT[,...]\n"
    "                          shares the new secrets, --key-file FILE and --no-password\n"
    "                          for a database, --age-identity FILE for a passage store,\n"
    "                          --delete-source removes a plaintext export securely\n"
    "                          afterwards. The source itself is never changed; Ctrl+C\n"
    "                          stops after the secret being written\n"
    "  otp PATH [--clip]       the one-time code of the seed the secret holds below its\n"
    "                          first line (an otpauth:// URI or a \"totp: BASE32\" line);\n"
    "                          on a terminal with the seconds it has left; a counter-based\n"
    "                          (HOTP) code moves the counter on and saves the secret first;\n"
    "                          --clip copies the code and clears the clipboard after 45 seconds\n"
    "  otp add PATH [URI | --secret BASE32 | --qr IMAGE] [--force]\n"
    "                          add a seed to an existing secret, as a line at its end:\n"
    "                          an otpauth:// URI, a base32 secret (with --digits 6-8,\n"
    "                          --period SECONDS, --algorithm SHA1|SHA256|SHA512, or\n"
    "                          --counter N for a counter-based seed), or the QR code in a\n"
    "                          PNG or JPEG picture. Without URI or --secret, or with \"-\",\n"
    "                          the seed is read from standard input or typed without echo,\n"
    "                          which keeps it off the command line; --force replaces a\n"
    "                          seed the secret holds already\n"
    "  otp uri PATH [--qr]     print the seed as an otpauth:// URI, or with --qr as a QR code\n"
    "                          drawn in the terminal, to move it to a phone\n"
    "\n"
    "Options:\n"
    "      --vault DIR         the vault folder (also KEYFERN_VAULT)\n"
    "      --identity FILE     the age identity file\n"
    "      --gnupg DIR         the folder with secring.gpg and pubring.gpg\n"
    "      --passphrase-fd N   read passphrases from file descriptor N, one per line, in\n"
    "                          the order they are needed (the identity's first, then GnuPG's;\n"
    "                          for import: the source's first, then GnuPG's, then the identity's)\n"
    "  -h, --help              show this help and exit\n"
    "      --version           show the version and exit\n"
    "\n"
    "Environment:\n"
    "  KEYFERN_VAULT           the vault folder, unless --vault is given\n"
    "  VISUAL, EDITOR          the editor of 'edit' (vi when neither is set)\n"
    "  XDG_RUNTIME_DIR         private in-memory folder for the copy that 'edit' opens\n"
    "  DISPLAY                 the X display whose clipboard --clip uses\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the operation failed (a damaged file, a failed write, a full disk)\n"
    "  2  the command line is wrong\n"
    "  3  bad input: a path outside the vault, a folder where a secret is expected, an\n"
    "     unknown contact, a secret that exists already or does not exist, a faulty\n"
    "     one-time code seed, a picture without a QR code\n"
    "  4  not ready: no vault, identity or keyring configured, a wrong passphrase, no\n"
    "     display for --clip, no private runtime folder for 'edit'\n"
    "  5  cancelled: interrupted, or the editor failed\n"
    "  6  find or grep found nothing\n"
    "\n"
    "Examples:\n"
    "  keyfern-cli show email/github --line 1\n"
    "  pwgen 20 1 | keyfern-cli insert web/forum\n"
    "  keyfern-cli generate web/bank 32 --clip\n"
    "  keyfern-cli otp add email/github --qr ~/Pictures/github-2fa.png\n"
    "  keyfern-cli otp email/github --clip\n"
    "  keyfern-cli ls --json | jq -r '.[] | select(.format == \"openpgp\") | .path'\n"
    "  keyfern-cli import ~/Passwords.kdbx --into keepass --dry-run\n";

struct Command {
  const char* name;
  int (*run)(Context&, const std::vector<std::string>&);
};

#ifdef KEYFERN_CLI_QUICK
constexpr Command kCommands[] = {{"show", CmdShow}, {"otp", CmdOtp}};
#else
constexpr Command kCommands[] = {
    {"ls", CmdLs},           {"show", CmdShow},       {"insert", CmdInsert},         {"generate", CmdGenerate},
    {"edit", CmdEdit},       {"rm", CmdRm},           {"mv", CmdMv},                 {"cp", CmdCp},
    {"find", CmdFind},       {"grep", CmdGrep},       {"recipients", CmdRecipients}, {"share", CmdShare},
    {"revoke", CmdRevoke},   {"contacts", CmdContacts}, {"upgrade", CmdUpgrade},     {"audit", CmdAudit},
    {"init", CmdInit},       {"otp", CmdOtp},               {"import", CmdImport},
};
#endif

}  // namespace

namespace keyfern::cli {

int Report(const Failure& f) {
  std::string m = f.message;
  for (char& ch : m)
    if (ch == '\n') ch = ' ';
  std::fprintf(stderr, "keyfern-cli: %s\n", m.c_str());
  return f.code;
}

void Warn(const std::string& message) { std::fprintf(stderr, "keyfern-cli: %s\n", message.c_str()); }

}  // namespace keyfern::cli

int main(int argc, char** argv) {
  // No core dumps; pages that held secrets stay out of swap. Locking only what is touched
  // keeps start-up from reading every mapped library into memory.
  (void)DisableDumps();
  (void)::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT);
  KeepArguments(argv);

  Options opts;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help" || a == "help") {
      std::fputs(kHelp, stdout);
      return kOk;
    }
    if (a == "--version") {
      std::printf("keyfern-cli (Keyfern) %s\n%s", KEYFERN_VERSION, kLicenceNotice);
      return kOk;
    }
    if (a.size() < 2 || a[0] != '-') break;
    std::string value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    const bool known = a == "--vault" || a == "--identity" || a == "--gnupg" || a == "--passphrase-fd";
    if (!known) return Report(Fail(kUsage, "unknown option " + a + " (see keyfern-cli --help)"));
    if (!hasValue) {
      if (i + 1 >= argc) return Report(Fail(kUsage, a + " needs a value"));
      value = argv[++i];
    }
    if (a == "--vault") opts.vault = value;
    else if (a == "--identity") opts.identity = value;
    else if (a == "--gnupg") opts.gnupg = value;
    else {
      long fd;
      if (!ParseNumber(value, 0, 1 << 20, &fd) || ::fcntl(static_cast<int>(fd), F_GETFD) < 0)
        return Report(Fail(kUsage, "--passphrase-fd needs an open file descriptor"));
      opts.passphraseFd = static_cast<int>(fd);
    }
  }
  if (i >= argc) {
    std::fputs("Usage: keyfern-cli [OPTION]... COMMAND [ARGUMENT]...\nTry 'keyfern-cli --help' for more.\n", stderr);
    return kUsage;
  }
  const std::string name = argv[i];
  std::vector<std::string> args(argv + i + 1, argv + argc);
  // Options given after the command are global ones too, where the command has none of that name.
  std::vector<std::string> rest;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    const std::string key = a.substr(0, a.find('='));
    if (key == "--vault" || key == "--identity" || key == "--gnupg" || key == "--passphrase-fd") {
      std::string value;
      if (a.find('=') != std::string::npos) value = a.substr(a.find('=') + 1);
      else if (k + 1 < args.size()) value = args[++k];
      else return Report(Fail(kUsage, key + " needs a value"));
      if (key == "--vault") opts.vault = value;
      else if (key == "--identity") opts.identity = value;
      else if (key == "--gnupg") opts.gnupg = value;
      else {
        long fd;
        if (!ParseNumber(value, 0, 1 << 20, &fd) || ::fcntl(static_cast<int>(fd), F_GETFD) < 0)
          return Report(Fail(kUsage, "--passphrase-fd needs an open file descriptor"));
        opts.passphraseFd = static_cast<int>(fd);
      }
      continue;
    }
    if (a == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<long>(k), args.end());
      break;
    }
    rest.push_back(a);
  }
  for (const Command& c : kCommands) {
    if (name != c.name) continue;
    Context ctx(std::move(opts));
    return c.run(ctx, rest);
  }
#ifdef KEYFERN_CLI_QUICK
  HandOver();
#else
  return Report(Fail(kUsage, "unknown command " + name + " (see keyfern-cli --help)"));
#endif
}
