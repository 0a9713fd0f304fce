// SPDX-License-Identifier: GPL-3.0-or-later
// The commands that read the vault and move its files.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "Args.h"
#include "Cli.h"
#include "Terminal.h"
#include "lib/AccessControl.h"
#include "lib/FileOps.h"
#include "lib/Migration.h"
#include "lib/PasswordGenerator.h"
#include "lib/ScopeGuard.h"
#include "lib/Security.h"
#include "lib/TreeData.h"
#include "lib/age/Header.h"
#include "lib/age/KeyRecipient.h"

namespace keyfern::cli {

namespace {

std::string lastElement(const std::string& p) {
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string extensionOf(const std::string& p) {
  const std::string base = lastElement(p);
  const auto dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
}

bool exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

bool isDir(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An existing secret for a path argument, if there is one (the name as given, or with
// ".pq" or ".gpg").
bool existingSecret(Context& c, const std::string& arg, Secret* s, Failure* f) {
  *f = c.FindSecret(arg, s);
  if (!*f) return true;
  if (f->message.rfind("no such secret", 0) == 0) *f = {};
  return false;
}

// The vault's entries in the window's order (depth first), without the trash unless
// from lies inside it.
void visitTree(const TreeMap& map, const std::string& from, int depth,
               const std::function<void(const std::string&, bool, int, bool)>& fn) {
  auto it = map.find(from);
  if (it == map.end()) return;
  const auto& kids = it->second;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    const std::string& p = kids[i];
    const bool branch = map.count(p) > 0;
    fn(p, branch, depth, i + 1 == kids.size());
    if (branch) visitTree(map, p, depth + 1, fn);
  }
}

Failure loadTree(Context& c, TreeMap* map) {
  auto r = readTreeData(c.root());
  if (!r) return Fail(kFailed, r.err);
  *map = std::move(r.value);
  sortTreeData(*map);
  // Hide the trash from listings of the whole vault.
  auto& top = (*map)[c.root()];
  top.erase(std::remove_if(top.begin(), top.end(), [&](const std::string& p) { return lastElement(p) == ".trash"; }),
            top.end());
  return {};
}

// A file's format by its content: the age header's stanza types, or OpenPGP.
struct FormatName {
  const char* token;
  const char* label;
};
FormatName classify(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {"unreadable", "unreadable"};
  std::uint8_t head[32];
  struct stat st{};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n < 0) return {"unreadable", "unreadable"};
  if (n >= 22 && std::memcmp(head, "age-encryption.org/v1\n", 22) == 0) {
    auto h = age::Header::ReadFile(path);
    if (!h) return {"damaged", "damaged age file"};
    bool pq = false, classic = false, pass = false;
    for (const age::Stanza& s : h->stanzas) {
      if (s.type == "mlkem768x25519") pq = true;
      else if (s.type == "X25519") classic = true;
      else if (s.type == "scrypt") pass = true;
    }
    if (pass) return {"age-passphrase", "age, passphrase"};
    if (pq && classic) return {"age-mixed", "age, mixed (not post-quantum)"};
    if (pq) return {"age-pq", "age, post-quantum"};
    if (classic) return {"age-x25519", "age, X25519 (classical)"};
    return {"age", "age"};
  }
  if (n > 0 && ((head[0] & 0x80) || (n >= 14 && std::memcmp(head, "-----BEGIN PGP", 14) == 0)))
    return {"openpgp", "OpenPGP (legacy)"};
  return {"other", "not encrypted"};
}


std::string shortKey(const std::string& k) { return k.size() > 20 ? k.substr(0, 20) + "..." : k; }

// A contact (or own key) by name or by key string among what the provider offers.
bool findContact(Provider& p, const std::string& who, RecipientInfo* found) {
  for (const RecipientInfo& r : p.GetAvailableRecipients()) {
    if (r.Name == who || SameFingerprint(r.Fingerprint, who)) {
      *found = r;
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- ls ----

int CmdLs(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("ls", args, {{"--json"}, {}, {}}, &a)) return Report(f);
  if (a.pos.size() > 1) return Report(Fail(kUsage, "ls: one PATH at most"));
  std::string root;
  if (Failure f = c.Root(&root)) return Report(f);
  std::string from = root;
  if (!a.pos.empty()) {
    std::string rel;
    if (Failure f = c.Resolve(a.pos[0], &from, &rel)) return Report(f);
    if (!isDir(from)) {
      Secret s;
      if (Failure f = c.FindSecret(a.pos[0], &s)) return Report(f);
      from = s.path;
    }
  }
  TreeMap map;
  if (InTrash(c.Relative(from))) {
    auto r = readTreeData(root);
    if (!r) return Report(Fail(kFailed, r.err));
    map = std::move(r.value);
    sortTreeData(map);
  } else if (Failure f = loadTree(c, &map)) {
    return Report(f);
  }
  const bool json = a.has("--json");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::string text;
  auto emit = [&](const std::string& p, bool branch, int depth, const std::string& prefix) {
    const std::string rel = c.Relative(p);
    FormatName fmt{"", ""};
    if (!branch) fmt = classify(p);
    if (json) {
      nlohmann::ordered_json e{{"path", rel}, {"type", branch ? "folder" : "file"}};
      if (!branch) e["format"] = fmt.token;
      list.push_back(std::move(e));
    } else if (c.HumanOutput()) {
      text += prefix + lastElement(p) + (branch ? "/" : "") + (branch ? "" : std::string("  (") + fmt.label + ")") + "\n";
    } else {
      text += rel + (branch ? "/" : "") + "\t" + (branch ? "folder" : fmt.token) + "\n";
    }
    (void)depth;
  };
  if (map.count(from) == 0) {
    emit(from, false, 0, "");
  } else {
    if (c.HumanOutput() && !json) text += (from == root ? root : c.Relative(from)) + "/\n";
    std::vector<bool> lastAt;
    visitTree(map, from, 0, [&](const std::string& p, bool branch, int depth, bool last) {
      lastAt.resize(static_cast<std::size_t>(depth) + 1);
      lastAt[static_cast<std::size_t>(depth)] = last;
      std::string prefix;
      for (int d = 0; d < depth; ++d) prefix += lastAt[static_cast<std::size_t>(d)] ? "    " : "│   ";
      prefix += last ? "└── " : "├── ";
      emit(p, branch, depth, prefix);
    });
  }
  if (json) text = list.dump(2) + "\n";
  Out(text);
  return kOk;
}

// ---- show ----

// ---- insert and generate ----

namespace {

Failure readNewSecret(const std::string& rel, bool multiline, std::string* secret) {
  if (::isatty(STDIN_FILENO) == 1) {
    if (multiline) {
      std::fprintf(stderr, "Enter the secret for %s; end with Ctrl+D:\n", rel.c_str());
    } else {
      auto first = ReadPassphrase("Secret for " + rel + ":");
      if (!first) return Fail(kBadInput, first.err);
      auto again = ReadPassphrase("Again:");
      auto wipe = ScopeExit([&] {
        BurnString(first.value);
        BurnString(again.value);
      });
      if (!again) return Fail(kBadInput, again.err);
      if (first.value != again.value) return Fail(kBadInput, "the two entries differ; nothing was saved");
      *secret = first.value;
      return {};
    }
  }
  std::string all;
  all.reserve(1 << 16);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(kFailed, std::string("read standard input: ") + std::strerror(errno));
    if (n == 0) break;
    if (all.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kMaxSecretSize)) {
      Burn(buf, sizeof buf);
      BurnString(all);
      return Fail(kBadInput, "the secret is larger than 16 MiB");
    }
    if (all.size() + static_cast<std::size_t>(n) > all.capacity()) {
      std::string bigger;
      bigger.reserve(all.capacity() * 2);
      bigger = all;
      BurnString(all);
      all.swap(bigger);
    }
    all.append(buf, static_cast<std::size_t>(n));
  }
  Burn(buf, sizeof buf);
  if (!multiline) {
    const auto nl = all.find('\n');
    if (nl != std::string::npos) {
      Burn(all.data() + nl, all.size() - nl);
      all.resize(nl);
    }
    if (!all.empty() && all.back() == '\r') all.pop_back();
  }
  if (all.empty()) return Fail(kBadInput, "empty secret; nothing was saved");
  *secret = std::move(all);
  return {};
}

Failure saveText(Context& c, const std::string& abs, bool existing, std::string& text, std::string* finalPath) {
  Bytes plain(text.begin(), text.end());
  auto wipe = ScopeExit([&] { Burn(plain); });
  if (!existing)
    if (Failure f = c.MakeParents(abs)) return f;
  return c.Save(abs, existing, plain, finalPath);
}

}  // namespace

int CmdInsert(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("insert", args,
                            {{"--multiline", "--force"}, {}, {{"-m", "--multiline"}, {"-f", "--force"}}}, &a))
    return Report(f);
  if (a.pos.size() != 1) return Report(Fail(kUsage, "insert: give one PATH"));
  std::string abs, rel;
  if (Failure f = c.Resolve(a.pos[0], &abs, &rel)) return Report(f);
  if (Failure f = c.Writable(rel, a.pos[0])) return Report(f);
  if (isDir(abs)) return Report(Fail(kBadInput, "is a folder, not a secret: " + a.pos[0]));
  Secret s;
  Failure f;
  const bool existing = existingSecret(c, a.pos[0], &s, &f);
  if (f) return Report(f);
  if (existing && !a.has("--force"))
    return Report(Fail(kBadInput, "already exists: " + s.rel + " (use --force to replace it)"));
  std::string secret;
  auto wipe = ScopeExit([&] { BurnString(secret); });
  if (Failure g = readNewSecret(existing ? s.rel : rel, a.has("--multiline"), &secret)) return Report(g);
  std::string finalPath;
  if (Failure g = saveText(c, existing ? s.path : abs, existing, secret, &finalPath)) return Report(g);
  Note("Saved " + c.Relative(finalPath));
  return kOk;
}

int CmdGenerate(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("generate", args,
                            {{"--symbols", "--no-symbols", "--clip", "--in-place", "--force"},
                             {},
                             {{"-c", "--clip"}, {"-i", "--in-place"}, {"-f", "--force"}, {"-n", "--no-symbols"}}},
                            &a))
    return Report(f);
  if (a.pos.empty() || a.pos.size() > 2) return Report(Fail(kUsage, "generate: give PATH and an optional LENGTH"));
  if (a.has("--in-place") && a.has("--force")) return Report(Fail(kUsage, "generate: --in-place or --force, not both"));
  long length = 24;
  if (a.pos.size() == 2 && !ParseNumber(a.pos[1], 4, 128, &length))
    return Report(Fail(kUsage, "invalid password length (4-128)"));
  if (a.has("--clip"))
    if (Failure f = ClipboardAvailable()) return Report(f);
  std::string abs, rel;
  if (Failure f = c.Resolve(a.pos[0], &abs, &rel)) return Report(f);
  if (Failure f = c.Writable(rel, a.pos[0])) return Report(f);
  if (isDir(abs)) return Report(Fail(kBadInput, "is a folder, not a secret: " + a.pos[0]));
  Secret s;
  Failure f;
  const bool existing = existingSecret(c, a.pos[0], &s, &f);
  if (f) return Report(f);
  if (existing && !a.has("--in-place") && !a.has("--force"))
    return Report(Fail(kBadInput, "already exists: " + s.rel + " (use --in-place or --force)"));
  if (!existing && a.has("--in-place")) return Report(Fail(kBadInput, "no such secret: " + a.pos[0]));

  auto pw = GeneratePassword(length, !a.has("--no-symbols"));
  auto wipePw = ScopeExit([&] { BurnString(pw.value); });
  if (!pw) return Report(Fail(kFailed, pw.err));
  std::string text = pw.value;
  auto wipeText = ScopeExit([&] { BurnString(text); });
  if (a.has("--in-place")) {
    // As the window's generator: the new password on a new first line, the text below.
    Bytes old;
    auto wipeOld = ScopeExit([&] { Burn(old); });
    if (Failure g = c.Decrypt(s, &old)) return Report(g);
    std::string joined;
    joined.reserve(text.size() + 1 + old.size());
    joined = text;
    if (!old.empty()) {
      joined.push_back('\n');
      joined.append(old.begin(), old.end());
    }
    BurnString(text);
    text.swap(joined);
  }
  std::string finalPath;
  if (Failure g = saveText(c, existing ? s.path : abs, existing, text, &finalPath)) return Report(g);
  if (a.has("--clip")) {
    if (Failure g = CopyToClipboard(pw.value)) return Report(g);
    Note("Saved " + c.Relative(finalPath) + "; the password is on the clipboard for 45 seconds.");
  } else {
    std::string line = pw.value + "\n";
    (void)WriteAll(STDOUT_FILENO, line.data(), line.size());
    BurnString(line);
    Note("Saved " + c.Relative(finalPath));
  }
  return kOk;
}

// ---- rm, mv, cp ----

int CmdRm(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("rm", args, {{"--recursive"}, {}, {{"-r", "--recursive"}}}, &a)) return Report(f);
  if (a.pos.empty()) return Report(Fail(kUsage, "rm: give at least one PATH"));
  std::string root;
  if (Failure f = c.Root(&root)) return Report(f);
  // Every argument is checked before anything moves.
  std::vector<std::string> targets;
  for (const std::string& arg : a.pos) {
    std::string abs, rel;
    if (Failure f = c.Resolve(arg, &abs, &rel)) return Report(f);
    if (rel == ".") return Report(Fail(kBadInput, "cannot move the vault itself to the trash"));
    if (InTrash(rel)) return Report(Fail(kBadInput, "already in the trash: " + arg));
    if (isDir(abs)) {
      if (!a.has("--recursive")) return Report(Fail(kBadInput, "is a folder: " + arg + " (use -r to trash it whole)"));
      targets.push_back(abs);
      continue;
    }
    Secret s;
    if (Failure f = c.FindSecret(arg, &s)) {
      // A link or another entry that is no secret still goes to the trash by its own name.
      if (!exists(abs)) return Report(f);
      s.path = abs;
    }
    targets.push_back(s.path);
  }
  for (const std::string& t : targets) {
    if (Error err = MoveToTrash(root, t)) return Report(Fail(kFailed, c.Relative(t) + ": " + err.Message()));
    Note("Moved " + c.Relative(t) + " to the trash");
  }
  return kOk;
}

namespace {

// Source and destination of mv and cp; dst gets the source's ending when it names none.
Failure twoPaths(Context& c, const std::string& cmd, const Args& a, bool allowDir, std::string* src,
                 std::string* dst) {
  if (a.pos.size() != 2) return Fail(kUsage, cmd + ": give SOURCE and DESTINATION");
  std::string abs, rel;
  if (Failure f = c.Resolve(a.pos[0], &abs, &rel)) return f;
  if (Failure f = c.Writable(rel, a.pos[0])) return f;
  if (isDir(abs)) {
    if (!allowDir) return Fail(kBadInput, "is a folder, not a secret: " + a.pos[0]);
    *src = abs;
  } else {
    Secret s;
    if (Failure f = c.FindSecret(a.pos[0], &s)) return f;
    *src = s.path;
  }
  std::string dabs, drel;
  if (Failure f = c.Resolve(a.pos[1], &dabs, &drel)) return f;
  if (isDir(dabs)) {
    dabs = dabs + "/" + lastElement(*src);
    if (Failure f = c.Resolve(dabs, &dabs, &drel)) return f;
  } else if (!isDir(*src) && extensionOf(dabs).empty()) {
    dabs += extensionOf(*src);
  }
  if (Failure f = c.Writable(c.Relative(dabs), a.pos[1])) return f;
  if (dabs == *src) return Fail(kBadInput, "source and destination are the same: " + c.Relative(dabs));
  if (isDir(*src) && (dabs.rfind(*src + "/", 0) == 0))
    return Fail(kBadInput, "cannot move a folder into itself: " + a.pos[0]);
  *dst = dabs;
  return {};
}

// An existing destination goes to the trash first with --force; a folder never does.
Failure clearDestination(Context& c, const std::string& cmd, const Args& a, const std::string& dst) {
  if (!exists(dst)) return {};
  if (isDir(dst)) return Fail(kBadInput, "a folder is in the way: " + c.Relative(dst));
  if (!a.has("--force"))
    return Fail(kBadInput, cmd + ": " + c.Relative(dst) + " already exists (use --force to move it to the trash first)");
  return {};
}

}  // namespace

int CmdMv(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("mv", args, {{"--force"}, {}, {{"-f", "--force"}}}, &a)) return Report(f);
  std::string src, dst;
  if (Failure f = twoPaths(c, "mv", a, true, &src, &dst)) return Report(f);
  if (Failure f = clearDestination(c, "mv", a, dst)) return Report(f);
  if (Failure f = c.MakeParents(dst)) return Report(f);
  if (exists(dst))
    if (Error err = MoveToTrash(c.root(), dst)) return Report(Fail(kFailed, c.Relative(dst) + ": " + err.Message()));
  if (Error err = RenameNoReplace(src, dst))
    return Report(Fail(kFailed, "mv " + c.Relative(src) + " " + c.Relative(dst) + ": " + err.Message()));
  Note("Moved " + c.Relative(src) + " to " + c.Relative(dst));
  return kOk;
}

int CmdCp(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("cp", args, {{"--force"}, {}, {{"-f", "--force"}}}, &a)) return Report(f);
  std::string src, dst;
  if (Failure f = twoPaths(c, "cp", a, false, &src, &dst)) return Report(f);
  if (Failure f = clearDestination(c, "cp", a, dst)) return Report(f);
  // The encrypted bytes are copied as they are: same format, same recipients.
  auto data = ReadFileBytes(src);
  if (!data) return Report(Fail(kFailed, data.err));
  if (data->size() > static_cast<std::size_t>(kMaxSecretSize)) return Report(Fail(kBadInput, "file too large"));
  if (Failure f = c.MakeParents(dst)) return Report(f);
  std::string trashCopy;
  if (exists(dst)) {
    auto copied = CopyToTrash(c.root(), dst);
    if (!copied) {
      (void)::rmdir((c.root() + "/.trash").c_str());  // only when this left it empty
      return Report(Fail(kFailed, "keeping " + c.Relative(dst) + " in the trash: " + copied.err.Message()));
    }
    trashCopy = copied.value;
  }
  if (Error err = WriteAtomic(dst, data.value)) {
    if (!trashCopy.empty()) (void)DiscardTrashCopy(trashCopy);
    (void)::rmdir((c.root() + "/.trash").c_str());
    return Report(Fail(kFailed, c.Relative(dst) + ": " + err.Message()));
  }
  Note("Copied " + c.Relative(src) + " to " + c.Relative(dst));
  return kOk;
}

// ---- find and grep ----

int CmdFind(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("find", args, {}, &a)) return Report(f);
  if (a.pos.size() != 1 || a.pos[0].empty()) return Report(Fail(kUsage, "find: give one TEXT"));
  std::string root;
  if (Failure f = c.Root(&root)) return Report(f);
  TreeMap map;
  if (Failure f = loadTree(c, &map)) return Report(f);
  const std::string query = lowerName(a.pos[0]);
  std::string text;
  visitTree(map, root, 0, [&](const std::string& p, bool branch, int, bool) {
    if (lowerName(lastElement(p)).find(query) != std::string::npos) text += c.Relative(p) + (branch ? "/" : "") + "\n";
  });
  Out(text);
  return text.empty() ? kNoMatch : kOk;
}

int CmdGrep(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("grep", args,
                            {{"--ignore-case", "--fixed-strings"}, {}, {{"-i", "--ignore-case"}, {"-F", "--fixed-strings"}}},
                            &a))
    return Report(f);
  if (a.pos.size() != 1 || a.pos[0].empty()) return Report(Fail(kUsage, "grep: give one PATTERN"));
  std::string root;
  if (Failure f = c.Root(&root)) return Report(f);
  std::regex re;
  const bool fixed = a.has("--fixed-strings");
  const bool icase = a.has("--ignore-case");
  if (!fixed) {
    try {
      re = std::regex(a.pos[0], std::regex::extended | (icase ? std::regex::icase : std::regex::flag_type{}));
    } catch (const std::regex_error& e) {
      return Report(Fail(kUsage, "grep: invalid pattern: " + std::string(e.what())));
    }
  }
  const std::string needle = icase ? lowerName(a.pos[0]) : a.pos[0];
  TreeMap map;
  if (Failure f = loadTree(c, &map)) return Report(f);
  std::vector<std::string> files;
  visitTree(map, root, 0, [&](const std::string& p, bool branch, int, bool) {
    if (!branch && !InContacts(c.Relative(p))) files.push_back(p);
  });
  bool matched = false, failed = false;
  std::string ageFailure, gpgFailure;  // said once, not for every file
  for (const std::string& p : files) {
    Secret s{p, c.Relative(p)};
    Format fmt;
    if (Failure f = c.Probe(s, &fmt)) {
      if (f.code != kBadInput) {
        Warn(f.message);
        failed = true;
      }
      continue;
    }
    if (fmt == Format::Unknown) continue;
    std::string& once = fmt == Format::Age ? ageFailure : gpgFailure;
    if (!once.empty()) continue;
    Bytes plain;
    auto wipe = ScopeExit([&] { Burn(plain); });
    if (Failure f = c.Decrypt(s, &plain)) {
      if (f.code == kNotReady) {
        once = f.message;
        Warn(f.message + " (its files were not searched)");
      } else {
        Warn(f.message);
      }
      failed = true;
      continue;
    }
    std::string hits;
    const auto ls = Lines(plain);
    for (std::size_t i = 0; i < ls.size(); ++i) {
      std::string line(plain.begin() + static_cast<long>(ls[i].first), plain.begin() + static_cast<long>(ls[i].second));
      bool hit;
      if (fixed) {
        std::string hay = icase ? lowerName(line) : line;
        hit = hay.find(needle) != std::string::npos;
        BurnString(hay);
      } else {
        hit = std::regex_search(line, re);
      }
      if (hit) hits += s.rel + ":" + std::to_string(i + 1) + ":" + line + "\n";
      BurnString(line);
    }
    if (!hits.empty()) {
      matched = true;
      Out(hits);
      BurnString(hits);
    }
  }
  if (failed) return kFailed;
  return matched ? kOk : kNoMatch;
}

// ---- recipients, share, revoke, contacts ----

int CmdRecipients(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("recipients", args, {}, &a)) return Report(f);
  if (a.pos.size() != 1) return Report(Fail(kUsage, "recipients: give one PATH"));
  Secret s;
  if (Failure f = c.FindSecret(a.pos[0], &s)) return Report(f);
  Format fmt;
  if (Failure f = c.Probe(s, &fmt)) return Report(f);
  ProviderPtr p;
  if (fmt == Format::Age) {
    std::shared_ptr<AgeProvider> ap;
    if (Failure f = c.Age(&ap)) return Report(f);
    p = ap;
  } else if (fmt == Format::OpenPGP) {
    std::shared_ptr<GPGProvider> gp;
    if (Failure f = c.GPG(&gp)) return Report(f);
    p = gp;
  } else {
    return Report(Fail(kBadInput, s.rel + ": not an encrypted secret"));
  }
  auto meta = p->GetFileMetadata(s.path);
  if (!meta) return Report(Fail(kFailed, s.rel + ": " + meta.err.Message()));
  std::vector<std::string> own;
  for (const RecipientInfo& r : p->GetAvailableRecipients())
    if (r.HasPrivateKey) own.push_back(r.Fingerprint);
  std::string text;
  if (c.HumanOutput()) text += s.rel + ": " + meta->SecurityStatus + "; " + meta->RecipientInfo + "\n";
  for (std::size_t i = 0; i < meta->RecipientFingerprints.size(); ++i) {
    const std::string& fp = meta->RecipientFingerprints[i];
    const std::string name = i < meta->Recipients.size() ? meta->Recipients[i] : std::string();
    const bool mine = std::any_of(own.begin(), own.end(), [&](const std::string& o) { return SameFingerprint(o, fp); });
    if (c.HumanOutput()) text += "  " + name + (mine ? " (you)" : "") + "  " + shortKey(fp) + "\n";
    else text += fp + "\t" + name + "\t" + (mine ? "own" : "contact") + "\n";
  }
  Out(text);
  return kOk;
}

int CmdShare(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("share", args, {}, &a)) return Report(f);
  if (a.pos.size() != 2) return Report(Fail(kUsage, "share: give PATH and CONTACT"));
  Secret s;
  if (Failure f = c.FindSecret(a.pos[0], &s)) return Report(f);
  if (Failure f = c.Writable(s.rel, a.pos[0])) return Report(f);
  ProviderPtr p;
  std::string* password = nullptr;
  if (Failure f = c.ProviderFor(s, &p, &password)) return Report(f);
  RecipientInfo who;
  if (!findContact(*p, a.pos[1], &who)) return Report(Fail(kBadInput, "unknown contact: " + a.pos[1] + " (see keyfern-cli contacts)"));
  auto meta = p->GetFileMetadata(s.path);
  if (!meta) return Report(Fail(kFailed, s.rel + ": " + meta.err.Message()));
  std::vector<std::string> recipients = meta->RecipientFingerprints;
  for (const std::string& f : recipients)
    if (SameFingerprint(f, who.Fingerprint)) {
      Note(s.rel + " is already shared with " + who.Name);
      return kOk;
    }
  recipients.push_back(who.Fingerprint);
  Bytes plain;
  auto wipe = ScopeExit([&] { Burn(plain); });
  if (Failure f = c.Decrypt(s, &plain)) return Report(f);
  std::string finalPath;
  if (Failure f = c.Commit(s.path, plain, p, recipients, &finalPath)) return Report(f);
  Note("Shared " + c.Relative(finalPath) + " with " + who.Name);
  return kOk;
}

int CmdRevoke(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("revoke", args, {}, &a)) return Report(f);
  if (a.pos.empty() || a.pos.size() > 2) return Report(Fail(kUsage, "revoke: give CONTACT and an optional PATH"));
  std::string root;
  if (Failure f = c.Root(&root)) return Report(f);
  // The files to look at: one secret, a folder, or the whole vault.
  std::string scope = root;
  std::optional<Secret> one;
  if (a.pos.size() == 2) {
    std::string abs, rel;
    if (Failure f = c.Resolve(a.pos[1], &abs, &rel)) return Report(f);
    if (isDir(abs)) {
      scope = abs;
    } else {
      Secret s;
      if (Failure f = c.FindSecret(a.pos[1], &s)) return Report(f);
      one = s;
    }
  }
  // The contact among the age keys, else among the OpenPGP keys.
  struct Target {
    ProviderPtr provider;
    std::string* password;
    RecipientInfo who;
  };
  std::vector<Target> targets;
  Failure lastFailure;
  {
    std::shared_ptr<AgeProvider> ap;
    Failure f = c.Age(&ap);
    RecipientInfo who;
    static std::string none;
    if (!f && findContact(*ap, a.pos[0], &who)) targets.push_back({ap, &none, who});
    else if (f) lastFailure = f;
  }
  if (targets.empty()) {
    std::shared_ptr<GPGProvider> gp;
    Failure f = c.GPG(&gp);
    RecipientInfo who;
    if (!f && findContact(*gp, a.pos[0], &who)) {
      std::string* pw = nullptr;
      if (Failure g = c.GPGPassword(&pw)) return Report(g);
      targets.push_back({gp, pw, who});
    }
  }
  if (targets.empty()) {
    if (lastFailure && lastFailure.code == kNotReady && a.pos[0].rfind("age1", 0) != 0) return Report(lastFailure);
    return Report(Fail(kBadInput, "unknown contact: " + a.pos[0] + " (see keyfern-cli contacts)"));
  }
  Target& t = targets.front();
  std::vector<std::string> files;
  if (one) {
    auto meta = t.provider->GetFileMetadata(one->path);
    if (meta)
      for (const std::string& f : meta->RecipientFingerprints)
        if (SameFingerprint(f, t.who.Fingerprint)) files.push_back(one->path);
  } else {
    for (const std::string& f : FindFilesSharedWith(*t.provider, scope, t.who.Fingerprint))
      if (!InTrash(c.Relative(f))) files.push_back(f);
  }
  if (files.empty()) {
    Note("No files are shared with " + t.who.Name + (one ? " in " + one->rel : ""));
    return kOk;
  }
  int revoked = 0;
  bool failed = false;
  for (const std::string& f : files) {
    RevokeResult r = RevokeAccess(*t.provider, f, *t.password, t.who.Fingerprint, false);
    if (r.Outcome == RevokeOutcome::Revoked) {
      ++revoked;
      if (!c.HumanOutput()) Out(c.Relative(f) + "\n");
    } else if (r.Outcome == RevokeOutcome::WouldLockOut) {
      Warn(c.Relative(f) + ": left as it is: none of your own keys would remain, so you could not open it again");
      failed = true;
    } else {
      Warn(c.Relative(f) + ": " + r.Err.Message());
      failed = true;
    }
  }
  Note("Revoked " + t.who.Name + "'s access to " + std::to_string(revoked) + " file(s)");
  return failed ? kFailed : kOk;
}

int CmdContacts(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("contacts", args, {}, &a)) return Report(f);
  std::string root;
  if (Failure f = c.Root(&root)) return Report(f);
  if (!a.pos.empty() && a.pos[0] == "add") {
    if (a.pos.size() != 3) return Report(Fail(kUsage, "contacts add: give NAME and KEY"));
    const std::string& name = a.pos[1];
    std::string key = a.pos[2];
    if (!age::KeyRecipient::Parse(key).ok())
      return Report(Fail(kBadInput, "not an age recipient (age1pq1... or age1...): " + shortKey(key)));
    std::shared_ptr<AgeProvider> ap;
    if (Failure f = c.Age(&ap)) return Report(f);
    RecipientInfo existing;
    if (findContact(*ap, name, &existing)) return Report(Fail(kBadInput, "a contact named " + name + " exists already"));
    if (exists(root + "/recipients/" + name + ".txt"))
      return Report(Fail(kBadInput, "recipients/" + name + ".txt exists already"));
    if (Error err = ap->AddRecipient(name, key)) return Report(Fail(kBadInput, err));
    Note("Added contact " + name);
    return kOk;
  }
  if (!a.pos.empty() && a.pos[0] == "rm") {
    if (a.pos.size() != 2) return Report(Fail(kUsage, "contacts rm: give NAME"));
    std::shared_ptr<AgeProvider> ap;
    if (Failure f = c.Age(&ap)) return Report(f);
    RecipientInfo who;
    if (!findContact(*ap, a.pos[1], &who)) return Report(Fail(kBadInput, "unknown contact: " + a.pos[1]));
    if (who.HasPrivateKey) return Report(Fail(kBadInput, "that is your own key, not a contact"));
    if (Error err = ap->RemoveRecipient(who.Fingerprint)) return Report(Fail(kFailed, err));
    Note("Removed contact " + who.Name + " (files shared with them stay so; see keyfern-cli revoke)");
    return kOk;
  }
  if (!a.pos.empty()) return Report(Fail(kUsage, "contacts: unknown action " + a.pos[0] + " (add, rm)"));
  std::string text;
  bool any = false;
  auto list = [&](const char* kind, Provider& p) {
    for (const RecipientInfo& r : p.GetAvailableRecipients()) {
      any = true;
      const bool pq = r.Fingerprint.rfind("age1pq", 0) == 0;
      if (c.HumanOutput())
        text += std::string(kind) + "  " + r.Name + (r.HasPrivateKey ? " (you)" : "") + "  " + shortKey(r.Fingerprint) +
                (std::string(kind) == "age" ? (pq ? "  post-quantum" : "  classical") : "") + "\n";
      else
        text += std::string(kind) + "\t" + r.Name + "\t" + r.Fingerprint + "\t" + (r.HasPrivateKey ? "own" : "contact") + "\n";
    }
  };
  std::shared_ptr<AgeProvider> ap;
  Failure ageFailure = c.Age(&ap);
  if (!ageFailure) list("age", *ap);
  std::shared_ptr<GPGProvider> gp;
  Failure gpgFailure = c.GPG(&gp);
  if (!gpgFailure) list("gpg", *gp);
  if (ageFailure && gpgFailure) return Report(ageFailure);
  if (ageFailure) Warn(ageFailure.message);
  Out(text);
  (void)any;
  return kOk;
}

// ---- upgrade, audit ----

int CmdUpgrade(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("upgrade", args, {{"--all", "--force"}, {}, {{"-f", "--force"}}}, &a)) return Report(f);
  if (a.has("--all") == (a.pos.size() == 1) || a.pos.size() > 1)
    return Report(Fail(kUsage, "upgrade: give one PATH or --all"));
  std::string root;
  if (Failure f = c.Root(&root)) return Report(f);
  Secret s;
  if (!a.has("--all")) {
    if (Failure f = c.FindSecret(a.pos[0], &s)) return Report(f);
    if (Failure f = c.Writable(s.rel, a.pos[0])) return Report(f);
    Format fmt;
    if (Failure f = c.Probe(s, &fmt)) return Report(f);
    if (fmt != Format::OpenPGP) return Report(Fail(kBadInput, s.rel + " is not a legacy OpenPGP file"));
  }
  std::shared_ptr<GPGProvider> gp;
  if (Failure f = c.GPG(&gp)) return Report(f);
  std::string* password = nullptr;
  if (Failure f = c.GPGPassword(&password)) return Report(f);
  std::shared_ptr<AgeProvider> ap;
  if (Failure f = c.Age(&ap)) return Report(f);
  if (a.has("--all")) {
    const std::int64_t before = AuditVault(root, gp, ap).value.GPGFiles;
    const Error err = MigrateVault(root, gp, ap, *password);
    const std::int64_t after = AuditVault(root, gp, ap).value.GPGFiles;
    Note("Upgraded " + std::to_string(before - after) + " legacy file(s)");
    if (err) return Report(Fail(kFailed, err));
    return kOk;
  }
  const std::string target = MigratedName(s.path);
  if (exists(target)) {
    if (!a.has("--force"))
      return Report(Fail(kBadInput, c.Relative(target) + " exists already (use --force to move it to the trash first)"));
    if (Error err = MoveToTrash(root, target)) return Report(Fail(kFailed, c.Relative(target) + ": " + err.Message()));
  }
  auto migrated = MigrateFile(s.path, gp, ap, *password);
  if (migrated.err) return Report(Fail(kFailed, migrated.err));
  Note("Upgraded " + s.rel + " to " + c.Relative(migrated.value));
  if (!c.HumanOutput()) Out(c.Relative(migrated.value) + "\n");
  return kOk;
}

namespace {

// Tells the formats apart by their first bytes; needs no key.
class FormatOnly : public Provider {
 public:
  explicit FormatOnly(bool age) : age_(age) {}
  bool Identify(const Bytes& d) override {
    if (age_) return d.size() >= 22 && std::memcmp(d.data(), "age-encryption.org/v1\n", 22) == 0;
    return !d.empty() && ((d[0] & 0x80) || (d.size() >= 14 && std::memcmp(d.data(), "-----BEGIN PGP", 14) == 0));
  }
  Error AddRecipient(const std::string&, const std::string&) override { return no(); }
  Result<Bytes> Decrypt(const std::string&, const Bytes&) override { return no(); }
  Error DeletePublicKey(const std::string&) override { return no(); }
  Result<Bytes> EncryptFor(const Bytes&, const std::vector<std::string>&) override { return no(); }
  std::vector<RecipientInfo> GetAvailableRecipients() override { return {}; }
  Result<EncryptionReport> GetEncryptionInfo() override { return no(); }
  Result<FileMetadata> GetFileMetadata(const std::string&) override { return no(); }
  std::vector<std::string> GetRecipients() override { return {}; }
  Error RemoveRecipient(const std::string&) override { return no(); }
  bool TestPassword(const std::string&) override { return false; }
  void Wipe() override {}

 private:
  static Error no() { return Error::New("not available"); }
  bool age_;
};

}  // namespace

int CmdAudit(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("audit", args, {}, &a)) return Report(f);
  if (!a.pos.empty()) return Report(Fail(kUsage, "audit: takes no arguments"));
  std::string root;
  if (Failure f = c.Root(&root)) return Report(f);
  auto audit = AuditVault(root, std::make_shared<FormatOnly>(false), std::make_shared<FormatOnly>(true));
  const VaultAudit& v = audit.value;
  std::string text;
  if (c.HumanOutput()) {
    text = "Files:           " + std::to_string(v.TotalFiles) + "\n" +
           "Post-quantum:    " + std::to_string(v.PQFiles) + "\n" +
           "Legacy OpenPGP:  " + std::to_string(v.GPGFiles) + "\n" +
           "Unrecognised:    " + std::to_string(v.UnknownFiles) + "\n" +
           "Security score:  " + std::to_string(v.SecurityScore) + "%\n" + v.Recommendation + "\n";
  } else {
    text = "total\t" + std::to_string(v.TotalFiles) + "\npq\t" + std::to_string(v.PQFiles) + "\ngpg\t" +
           std::to_string(v.GPGFiles) + "\nunknown\t" + std::to_string(v.UnknownFiles) + "\nscore\t" +
           std::to_string(v.SecurityScore) + "\nrecommendation\t" + v.Recommendation + "\n";
  }
  Out(text);
  if (audit.err) return Report(Fail(kFailed, audit.err));
  return kOk;
}

}  // namespace keyfern::cli
