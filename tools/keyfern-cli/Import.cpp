// SPDX-License-Identifier: GPL-3.0-or-later
// import: brings another manager's database, export or store into the vault, after a
// preview and a confirmation; every new secret is a .pq file for the user's own identity.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

#include "Args.h"
#include "Cli.h"
#include "Terminal.h"
#include "lib/FileOps.h"
#include "lib/ScopeGuard.h"
#include "lib/Security.h"
#include "lib/import/ImportPlan.h"
#include "lib/import/ImportRun.h"
#include "lib/import/ImportSource.h"

namespace keyfern::cli {

using namespace keyfern::import;

namespace {

// Ctrl+C during the writing asks for a stop after the secret in progress.
Progress* runningImport = nullptr;
extern "C" void onInterrupt(int) {
  if (runningImport) runningImport->Cancel();
}

bool isProtectedAgeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char head[18];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n == 18 && std::memcmp(head, "age-encryption.org", 18) == 0;
}

std::string formatList() {
  std::string s;
  for (const ImportFormatInfo& i : ImportFormats()) s += (s.empty() ? "" : ", ") + std::string(i.id);
  return s;
}

// A yes/no question on the terminal; false without one.
bool askYes(const std::string& question) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  auto closer = ScopeExit([fd] { ::close(fd); });
  const std::string q = question + " [y/N] ";
  (void)WriteAll(fd, q.data(), q.size());
  std::string answer;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') answer.push_back(ch);
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

// The database's password: --passphrase-fd, else the terminal, else (no terminal at all, as
// in a script) the first line of standard input, as other password tools read it.
Failure readSourcePassword(Context& c, const std::string& prompt, std::string* out) {
  if (c.PassphraseFromFd() || ::isatty(STDIN_FILENO) == 1) return c.ReadSecretLine(prompt, out);
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty >= 0) {
    ::close(tty);
    return c.ReadSecretLine(prompt, out);
  }
  std::string line;
  line.reserve(1024);
  char ch;
  bool any = false;
  while (::read(STDIN_FILENO, &ch, 1) == 1) {
    any = true;
    if (ch == '\n') break;
    line.push_back(ch);
  }
  ch = 0;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!any) return Fail(kNotReady, "the database's password is needed: give it on the terminal or with --passphrase-fd");
  *out = std::move(line);
  return {};
}

int failFor(const Error& err, const std::string& context) {
  const std::string& m = err.Message();
  int code = kBadInput;
  if (m == kWrongKeyMessage || m.find("no secret key") != std::string::npos) code = kNotReady;
  else if (err.IsErrno(ENOENT) || err.IsErrno(ENOTDIR)) code = kBadInput;  // no such source
  else if (m.rfind("damaged", 0) == 0 || err.Is(ErrorKind::System)) code = kFailed;
  return Report(Fail(code, context + ": " + m));
}

void printPreview(const Context& c, const ImportPlan& plan, const ImportedData& data, const std::string& source) {
  if (!c.HumanOutput()) {
    for (const PlannedItem& i : plan.items) {
      const ImportedEntry& e = data.entries[i.entry];
      std::string from;
      for (const std::string& g : e.group) from += g + "/";
      from += e.title;
      if (!i.write) Out("skip\t" + from + "\t" + i.skipReason + "\n");
      else if (!i.clashWith.empty()) Out("replace\t" + i.Rel() + "\n");
      else if (i.renamed) Out("rename\t" + i.Rel() + "\n");
      else Out("new\t" + i.Rel() + "\n");
    }
    for (const std::string& a : plan.attachments) Out("attachment\t" + a + "\n");
    for (const std::string& n : plan.notices) Out("notice\t" + n + "\n");
    return;
  }
  std::string s = "Import from " + source + " (" + data.format + ") into " +
                  (plan.into.empty() ? std::string("the vault's top folder") : plan.into) + ":\n";
  for (const auto& [folder, n] : plan.perFolder)
    s += "  " + (folder.empty() ? std::string("(top folder)") : folder) + ": " + std::to_string(n) +
         (n == 1 ? " secret\n" : " secrets\n");
  s += "  " + std::to_string(plan.toWrite) + (plan.toWrite == 1 ? " secret" : " secrets") + " in all\n";
  for (const PlannedItem& i : plan.items) {
    if (!i.clash || !i.write) continue;
    if (!i.clashWith.empty()) s += "  replace: " + i.Rel() + " (the existing one goes to the trash)\n";
    else s += "  rename: " + i.Rel() + " (the name is taken)\n";
  }
  for (const PlannedItem& i : plan.items) {
    if (i.write) continue;
    const ImportedEntry& e = data.entries[i.entry];
    std::string from;
    for (const std::string& g : e.group) from += g + "/";
    s += "  skipped: " + from + e.title + " (" + i.skipReason + ")\n";
  }
  for (const std::string& a : plan.attachments) s += "  attachment: " + a + "\n";
  for (const std::string& n : plan.notices) s += "  not imported: " + n + "\n";
  Out(s);
}

}  // namespace

int CmdImport(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("import", args,
                            {{"--dry-run", "--yes", "--no-password", "--delete-source"},
                             {"--format", "--into", "--key-file", "--age-identity", "--on-clash", "--to"},
                             {{"-n", "--dry-run"}, {"-y", "--yes"}}},
                            &a))
    return Report(f);
  if (a.pos.size() != 1) return Report(Fail(kUsage, "import: give one SOURCE (a file or a folder)"));
  const std::string source = a.pos[0];
  ClashPolicy policy = ClashPolicy::Rename;
  if (a.values.count("--on-clash")) {
    const std::string& p = a.values["--on-clash"];
    if (p == "skip") policy = ClashPolicy::Skip;
    else if (p == "rename") policy = ClashPolicy::Rename;
    else if (p == "replace") policy = ClashPolicy::Replace;
    else return Report(Fail(kUsage, "import: --on-clash takes skip, rename or replace"));
  }
  std::string root;
  if (Failure f = c.Root(&root)) return Report(f);
  std::string intoRel;
  if (a.values.count("--into")) {
    std::string abs;
    if (Failure f = c.Resolve(a.values["--into"], &abs, &intoRel)) return Report(f);
    if (Failure f = c.Writable(intoRel, a.values["--into"]); f && intoRel != ".") return Report(f);
    if (intoRel == ".") intoRel.clear();
  }

  // The format: named, or guessed from the content.
  ImportFormat format;
  if (a.values.count("--format")) {
    auto f = FormatById(a.values["--format"]);
    if (!f) return Report(Fail(kUsage, "import: unknown format " + a.values["--format"] + " (" + formatList() + ")"));
    format = *f;
  } else {
    auto g = GuessFormat(source);
    if (!g) return failFor(g.err, source);
    format = *g;
  }

  // What the source needs: the database's key, the GnuPG keys, or the passage identity.
  SourceOptions opts;
  ProviderPtr storeProvider;
  std::string* gpgPassword = nullptr;
  std::string agePass;
  auto wipeAgePass = ScopeExit([&] { BurnString(agePass); });
  if (format == ImportFormat::Kdbx) {
    if (a.values.count("--key-file")) {
      auto kf = ReadFileBytes(a.values["--key-file"]);
      if (!kf) return Report(Fail(kBadInput, "key file: " + kf.err.Message()));
      opts.key.hasKeyFile = true;
      opts.key.keyFile = std::move(kf.value);
    }
    if (!a.has("--no-password")) {
      if (Failure f = readSourcePassword(c, "Password for " + source + ":", &opts.key.password)) return Report(f);
      opts.key.hasPassword = true;
    }
  } else if (format == ImportFormat::PassStore) {
    std::shared_ptr<GPGProvider> gp;
    if (Failure f = c.GPG(&gp)) return Report(f);
    if (Failure f = c.GPGPassword(&gpgPassword)) return Report(f);
    storeProvider = gp;
    opts.decryptStoreFile = [&](const std::string& path) {
      return storeProvider->ReadEncryptedBytesFromFile(path, *gpgPassword);
    };
  } else if (format == ImportFormat::PassageStore) {
    if (!a.values.count("--age-identity"))
      return Report(Fail(kUsage, "import: a passage store needs --age-identity FILE (its age identity)"));
    const std::string id = a.values["--age-identity"];
    if (isProtectedAgeFile(id))
      if (Failure f = c.ReadSecretLine("Passphrase for " + id + ":", &agePass)) return Report(f);
    auto ap = NewAgeProvider(id, agePass);
    if (!ap) return Report(Fail(kNotReady, "identity " + id + ": " + ap.err.Message()));
    storeProvider = ap.value;
    opts.decryptStoreFile = [&](const std::string& path) { return storeProvider->ReadEncryptedBytesFromFile(path, ""); };
  }
  if (FormatInfo(format).folder) Note("Reading " + source + "...");
  auto data = ReadSource(source, format, opts);
  auto wipeData = ScopeExit([&] { data.value.Wipe(); });
  if (!data) return failFor(data.err, source);

  auto plan = BuildImportPlan(*data, root, intoRel, policy);
  if (!plan) return Report(Fail(kBadInput, plan.err));
  printPreview(c, *plan, *data, source);
  if (a.has("--dry-run")) return kOk;
  if (plan->toWrite == 0) {
    Note("Nothing to import.");
    // Everything is in the vault already: a plaintext export may still go, when asked.
    if (FormatInfo(format).plaintext && a.has("--delete-source")) {
      if (Error e = SecureDelete(source)) return Report(Fail(kFailed, "could not delete " + source + ": " + e.Message()));
      Note("Deleted " + source + ".");
    }
    return kOk;
  }
  // On a terminal the preview ends with a question; a script's run without --dry-run is
  // its confirmation (an import only adds files, and replaces only into the trash when asked).
  if (!a.has("--yes") && ::isatty(STDIN_FILENO) == 1 && !c.PassphraseFromFd()) {
    if (!askYes("Import " + std::to_string(plan->toWrite) + (plan->toWrite == 1 ? " secret?" : " secrets?"))) {
      Note("Nothing was imported.");
      return kCancelled;
    }
  }

  // The new files: the user's own age keys, and the contacts named with --to.
  std::shared_ptr<AgeProvider> ap;
  if (Failure f = c.Age(&ap)) return Report(f);
  ImportTarget target;
  target.provider = ap;
  const auto offered = ap->GetAvailableRecipients();
  for (const RecipientInfo& r : offered)
    if (r.HasPrivateKey) target.recipients.push_back(r.Fingerprint);
  if (target.recipients.empty()) return Report(Fail(kNotReady, "no own key to encrypt to"));
  if (a.values.count("--to")) {
    for (const std::string& name : [&] {
           std::vector<std::string> names;
           std::string cur;
           for (char ch : a.values["--to"] + ",") {
             if (ch == ',') {
               if (!cur.empty()) names.push_back(cur);
               cur.clear();
             } else {
               cur.push_back(ch);
             }
           }
           return names;
         }()) {
      bool found = false;
      for (const RecipientInfo& r : offered)
        if (!r.HasPrivateKey && r.Name == name) {
          target.recipients.push_back(r.Fingerprint);
          found = true;
        }
      if (!found) return Report(Fail(kBadInput, "import: no contact named " + name));
    }
  }

  Progress progress;
  runningImport = &progress;
  struct sigaction sa{}, oldInt{}, oldTerm{};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  // Four entries in flight: each write waits for the disk, and waits overlap.
  std::vector<std::thread> threads;
  const ImportWorkers workers{4, [&](std::function<void()> f) { threads.emplace_back(std::move(f)); }};
  const ImportReport report = RunImport(*plan, *data, target, &progress, workers);
  for (std::thread& t : threads) t.join();
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  runningImport = nullptr;

  if (c.HumanOutput() || ::isatty(STDERR_FILENO) == 1) std::fprintf(stderr, "%s\n", DescribeReport(report).c_str());
  for (const std::string& f : report.failures) Warn(f);
  if (!c.HumanOutput())
    for (const std::string& p : report.written_paths) Out("written\t" + p + "\n");

  // A plaintext export holds every password in the clear: offer to remove it.
  if (FormatInfo(format).plaintext && !report.cancelled && report.failed == 0) {
    bool remove = a.has("--delete-source");
    if (!remove && !a.has("--yes") && ::isatty(STDIN_FILENO) == 1 && !c.PassphraseFromFd())
      remove = askYes(source + " holds every password in the clear. Delete it securely now?");
    if (remove) {
      if (Error e = SecureDelete(source)) Warn("could not delete " + source + ": " + e.Message());
      else Note("Deleted " + source + ".");
    } else {
      Note(source + " still holds every password in the clear; delete it when you no longer need it.");
    }
  }
  if (report.cancelled) return kCancelled;
  if (report.failed) return kFailed;
  return kOk;
}

}  // namespace keyfern::cli
