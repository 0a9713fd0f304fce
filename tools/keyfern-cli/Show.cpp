// SPDX-License-Identifier: GPL-3.0-or-later
// show: print a secret, one of its lines, or put a line on the clipboard. It is the one
// command of the quick keyfern-cli, which starts without the OpenPGP library and QtCore.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "Args.h"
#include "Cli.h"
#include "lib/FileOps.h"
#include "lib/ScopeGuard.h"
#include "lib/Security.h"

namespace keyfern::cli {

int CmdShow(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("show", args, {{"--clip"}, {"--line"}, {{"-c", "--clip"}, {"-n", "--line"}}}, &a))
    return Report(f);
  if (a.pos.size() != 1) return Report(Fail(kUsage, "show: give one PATH"));
  long lineNo = 0;
  if (a.values.count("--line") && !ParseNumber(a.values["--line"], 1, 100000000, &lineNo))
    return Report(Fail(kUsage, "show: --line needs a number from 1"));
  if (a.has("--clip"))
    if (Failure f = ClipboardAvailable()) return Report(f);
  Secret s;
  if (Failure f = c.FindSecret(a.pos[0], &s)) return Report(f);
  Bytes plain;
  auto wipe = ScopeExit([&] { Burn(plain); });
  if (InContacts(s.rel)) {
    auto r = ReadFileBytes(s.path);
    if (!r) return Report(Fail(kFailed, r.err));
    plain = std::move(r.value);
  } else if (Failure f = c.Decrypt(s, &plain)) {
    return Report(f);
  }
  if (!lineNo && !a.has("--clip")) {
    if (!WriteAll(STDOUT_FILENO, plain.data(), plain.size()))
      return Report(Fail(kFailed, std::string("write: ") + std::strerror(errno)));
    // On a terminal the prompt starts on a line of its own; a pipe gets the exact bytes.
    if (c.HumanOutput() && !plain.empty() && plain.back() != '\n') Out("\n");
    return kOk;
  }
  const auto ls = Lines(plain);
  const long want = lineNo ? lineNo : 1;
  if (static_cast<std::size_t>(want) > ls.size())
    return Report(Fail(kBadInput, s.rel + " has " + std::to_string(ls.size()) + " line(s), not " + std::to_string(want)));
  std::string line(plain.begin() + static_cast<long>(ls[static_cast<std::size_t>(want - 1)].first),
                   plain.begin() + static_cast<long>(ls[static_cast<std::size_t>(want - 1)].second));
  auto wipeLine = ScopeExit([&] { BurnString(line); });
  if (a.has("--clip")) {
    // As the window's Copy button: the line without surrounding blanks.
    std::size_t b = 0, e = line.size();
    while (b < e && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
    std::string copy = line.substr(b, e - b);
    auto wipeCopy = ScopeExit([&] { BurnString(copy); });
    if (copy.empty()) return Report(Fail(kBadInput, "nothing to copy: line " + std::to_string(want) + " is empty"));
    if (Failure f = CopyToClipboard(copy)) return Report(f);
    Note("Copied line " + std::to_string(want) + " of " + s.rel + " to the clipboard; it is cleared in 45 seconds.");
    return kOk;
  }
  line.push_back('\n');
  if (!WriteAll(STDOUT_FILENO, line.data(), line.size()))
    return Report(Fail(kFailed, std::string("write: ") + std::strerror(errno)));
  return kOk;
}

}  // namespace keyfern::cli
