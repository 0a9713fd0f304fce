// SPDX-License-Identifier: GPL-3.0-or-later
// keyfern-cli: the vault from a terminal. Shared state of one run and the helpers the
// commands use: settings, paths inside the vault, providers, passphrases, output.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/Bytes.h"
#include "lib/Error.h"
#include "lib/GPGProvider.h"
#include "lib/OtpSeed.h"
#include "lib/AgeProvider.h"
#include "lib/Provider.h"

namespace keyfern::cli {

// Exit statuses; listed in --help.
enum Exit : int {
  kOk = 0,
  kFailed = 1,     // the operation failed: damaged file, write error, full disk, ...
  kUsage = 2,      // bad command line
  kBadInput = 3,   // a path outside the vault, a folder for a file, an unknown contact, ...
  kNotReady = 4,   // no vault, identity or keyring configured, or a wrong passphrase
  kCancelled = 5,  // interrupted, or the editor failed
  kNoMatch = 6,    // find or grep found nothing
};

// A failure with the exit status it ends the program with.
struct Failure {
  int code = kOk;
  std::string message;
  explicit operator bool() const { return code != kOk; }
};
inline Failure Fail(int code, std::string message) { return {code, std::move(message)}; }
inline Failure Fail(int code, const Error& err) { return {code, err.Message()}; }

// Prints "keyfern-cli: message" on standard error and returns the status.
int Report(const Failure& f);
// A warning line on standard error; the run goes on.
void Warn(const std::string& message);

// The global options after parsing.
struct Options {
  std::optional<std::string> vault, identity, gnupg;
  int passphraseFd = -1;
};

// A secret file found in the vault.
struct Secret {
  std::string path;  // absolute
  std::string rel;   // relative to the vault root
};

enum class Format { Age, OpenPGP, Unknown };

class Context {
 public:
  explicit Context(Options opts);
  ~Context();

  // The settings the window keeps (its preference store), read once.
  std::string Pref(const char* key, const std::string& fallback = {}) const;
  bool PrefBool(const char* key, bool fallback) const;
  Error SetPref(const char* key, const std::string& value);
  Error BumpPrefTrigger();
  std::string SettingsFile() const;

  // The vault root: --vault, then KEYFERN_VAULT, then the window's last vault.
  Failure Root(std::string* root);
  const std::string& root() const { return root_; }

  // Resolves a path argument (relative to the vault root, or absolute inside it).
  // Lexically and through links already on disk, it must stay inside the vault.
  Failure Resolve(const std::string& arg, std::string* abs, std::string* rel);
  // An existing secret: the path as given, or with ".pq" or ".gpg" added.
  Failure FindSecret(const std::string& arg, Secret* out);
  // Refuses targets in the trash and in the contacts folder.
  Failure Writable(const std::string& rel, const std::string& arg) const;

  // The providers, built on first use; a passphrase is asked for only when needed.
  Failure Age(std::shared_ptr<AgeProvider>* out);
  Failure GPG(std::shared_ptr<GPGProvider>* out);
  // The GnuPG passphrase that unlocks the keyring (empty when its keys are unprotected).
  Failure GPGPassword(std::string** out);

  // The format of a file by its first bytes; fails for what cannot be a secret.
  Failure Probe(const Secret& s, Format* format);
  // The provider that reads this secret (unlocked), chosen by content as the window does.
  Failure ProviderFor(const Secret& s, ProviderPtr* out, std::string** password);
  // Decrypts a whole secret.
  Failure Decrypt(const Secret& s, Bytes* plain);
  // Writes a secret as the window saves one: an existing file keeps its format and
  // recipients and its previous version goes to the trash; a new one is encrypted to
  // the user's own keys of the provider chosen for new files. Returns the final path.
  Failure Save(const std::string& abs, bool exists, const Bytes& plain, std::string* finalPath);
  // Creates the missing folders above abs (mode 0700), all inside the vault.
  Failure MakeParents(const std::string& abs);
  // Writes with an explicit provider and recipient list, previous version to the trash.
  Failure Commit(const std::string& abs, const Bytes& plain, const ProviderPtr& provider,
                 const std::vector<std::string>& recipients, std::string* finalPath);

  // A passphrase: the next line of --passphrase-fd, or from the terminal without echo.
  Failure ReadSecretLine(const std::string& prompt, std::string* out);

  std::string Relative(const std::string& abs) const;
  // What init needs of the global options.
  std::optional<std::string> InitIdentityPath() const { return opts_.identity; }
  std::optional<std::string> NamedVault() const;
  bool PassphraseFromFd() const { return opts_.passphraseFd >= 0; }
  bool HumanOutput() const { return human_; }

 private:
  Options opts_;
  std::string root_;
  bool human_ = false;
  std::shared_ptr<AgeProvider> age_;
  std::shared_ptr<GPGProvider> gpg_;
  bool gpgUnlocked_ = false;
  std::string gpgPassword_;
  std::string agePassword_;
  struct Settings;
  std::unique_ptr<Settings> settings_;
};

// Extension rule of the save path: keep the ending, else replace the extension.
std::string WithEnding(const std::string& path, const std::string& ending);
// Whether rel lies in the trash or the contacts folder.
bool InTrash(const std::string& rel);
bool InContacts(const std::string& rel);
// Writes all bytes to a descriptor.
bool WriteAll(int fd, const void* data, std::size_t n);
// Text on standard output.
void Out(const std::string& s);
// A status line for people on standard error; scripts reading a pipe get none.
void Note(const std::string& s);
// Splits text into lines (begin, end) without their line feeds; a final line feed ends
// the last line rather than starting another.
std::vector<std::pair<std::size_t, std::size_t>> Lines(const Bytes& b);
// A program installed with keyfern-cli: beside it (a build tree), else in ../libexec/keyfern.
// Empty when there is none.
std::string CompanionProgram(const char* name);

// keyfern-cli itself is the quick program: it runs `show` of an age secret without loading
// the OpenPGP library or QtCore, and hands every other run, whole and unchanged, to
// keyfern-cli-full, before it has read any input or written any output.
// KeepArguments remembers the command line to hand over; HandOver does not return.
void KeepArguments(char** argv);
// Overwrites with zeros every command-line word that is value (or ends in "=value"), so that
// a secret given there no longer shows in /proc/PID/cmdline.
void WipeArgument(const std::string& value);
[[noreturn]] void HandOver();
// The largest secret opened, as in the window.
constexpr long long kMaxSecretSize = 16LL * 1024 * 1024;

// Commands. args are the words after the command name.
int CmdLs(Context& c, const std::vector<std::string>& args);
int CmdShow(Context& c, const std::vector<std::string>& args);
int CmdInsert(Context& c, const std::vector<std::string>& args);
int CmdGenerate(Context& c, const std::vector<std::string>& args);
int CmdEdit(Context& c, const std::vector<std::string>& args);
int CmdRm(Context& c, const std::vector<std::string>& args);
int CmdMv(Context& c, const std::vector<std::string>& args);
int CmdCp(Context& c, const std::vector<std::string>& args);
int CmdFind(Context& c, const std::vector<std::string>& args);
int CmdGrep(Context& c, const std::vector<std::string>& args);
int CmdRecipients(Context& c, const std::vector<std::string>& args);
int CmdShare(Context& c, const std::vector<std::string>& args);
int CmdRevoke(Context& c, const std::vector<std::string>& args);
int CmdContacts(Context& c, const std::vector<std::string>& args);
int CmdUpgrade(Context& c, const std::vector<std::string>& args);
int CmdAudit(Context& c, const std::vector<std::string>& args);
int CmdInit(Context& c, const std::vector<std::string>& args);
int CmdImport(Context& c, const std::vector<std::string>& args);
int CmdOtp(Context& c, const std::vector<std::string>& args);
int CmdOtpAdd(Context& c, const std::vector<std::string>& args);
int CmdOtpUri(Context& c, const std::vector<std::string>& args);

// One-time codes (OtpCode.cpp): a decrypted secret as text; the secret's name for a seed's
// label; the seed the secret holds, or why there is none (a Failure naming the secret).
std::string_view TextOf(const Bytes& b);
std::string OtpSecretName(const Secret& s);
Failure ReadSecretSeed(const Secret& s, const Bytes& plain, OtpSeed* seed);

// Puts text on the clipboard through a background holder that clears it after 45
// seconds; needs a display.
Failure CopyToClipboard(const std::string& text);
// Whether --clip can work here (a display); checked before anything is read or written.
Failure ClipboardAvailable();

}  // namespace keyfern::cli
