// SPDX-License-Identifier: GPL-3.0-or-later
// otp PATH: the one-time code of the seed a secret holds below its first line; an HOTP code
// moves the counter on and saves first. Part of the quick keyfern-cli as well, like show:
// a code needs HMAC and the age provider, no OpenPGP, Qt or QR code library. otp add and
// otp uri are handed to keyfern-cli-full.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "Args.h"
#include "Cli.h"
#include "lib/OneTimeCode.h"
#include "lib/OtpSecretText.h"
#include "lib/OtpSeed.h"
#include "lib/ScopeGuard.h"
#include "lib/Security.h"

namespace keyfern::cli {

std::string_view TextOf(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The secret's name without folders and ending: what labels a seed in an authenticator app
// when it names no account of its own.
std::string OtpSecretName(const Secret& s) {
  std::string name = s.rel.substr(s.rel.rfind('/') == std::string::npos ? 0 : s.rel.rfind('/') + 1);
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// The seed of a secret, or why there is none.
Failure ReadSecretSeed(const Secret& s, const Bytes& plain, OtpSeed* seed) {
  auto r = ReadOtpSeed(TextOf(plain));
  if (!r) {
    if (!FindOtpSeedLine(TextOf(plain)).found)
      return Fail(kBadInput, s.rel + ": no one-time code in this secret (add one with 'keyfern-cli otp add')");
    return Fail(kBadInput, s.rel + ": " + r.err.Message());
  }
  *seed = std::move(r.value);
  return {};
}

namespace {

int otpCode(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("otp", args, {{"--clip"}, {}, {{"-c", "--clip"}}}, &a)) return Report(f);
  if (a.pos.size() != 1) return Report(Fail(kUsage, "otp: give one PATH (or: otp add, otp uri)"));
  if (a.has("--clip"))
    if (Failure f = ClipboardAvailable()) return Report(f);
  Secret s;
  if (Failure f = c.FindSecret(a.pos[0], &s)) return Report(f);
  Bytes plain;
  auto wipe = ScopeExit([&] { Burn(plain); });
  if (Failure f = c.Decrypt(s, &plain)) return Report(f);
  OtpSeed seed;
  if (Failure f = ReadSecretSeed(s, plain, &seed)) return Report(f);

  std::string code;
  auto wipeCode = ScopeExit([&] { BurnString(code); });
  std::string left;
  if (seed.type == OtpType::HOTP) {
    // The counter moves on, and is saved, before the code is shown: no code is given twice.
    if (Failure f = c.Writable(s.rel, a.pos[0])) return Report(f);
    auto step = NextHotpCode(TextOf(plain));
    if (!step) return Report(Fail(kBadInput, s.rel + ": " + step.err.Message()));
    Bytes next(step->newText.begin(), step->newText.end());
    auto wipeNext = ScopeExit([&] { Burn(next); });
    std::string finalPath;
    if (Failure f = c.Save(s.path, true, next, &finalPath)) {
      f.message += " (no code was given)";
      return Report(f);
    }
    code = step->code;
    Note("Counter " + std::to_string(step->usedCounter) + " used; " + c.Relative(finalPath) + " now holds counter " +
         std::to_string(step->usedCounter + 1));
  } else {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    auto r = TotpCode(seed, now);
    if (!r) return Report(Fail(kFailed, s.rel + ": " + r.err.Message()));
    code = std::move(r.value);
    left = std::to_string(TotpSecondsLeft(seed, now)) + " s";
  }
  if (a.has("--clip")) {
    if (Failure f = CopyToClipboard(code)) return Report(f);
    Note("Copied the one-time code of " + s.rel + " to the clipboard" + (left.empty() ? "" : " (it changes in " + left + ")") +
         "; the clipboard is cleared in 45 seconds.");
    return kOk;
  }
  std::string line = code;
  auto wipeLine = ScopeExit([&] { BurnString(line); });
  if (c.HumanOutput() && !left.empty()) line += "  (" + left + " left)";
  line += "\n";
  if (!WriteAll(STDOUT_FILENO, line.data(), line.size()))
    return Report(Fail(kFailed, std::string("write: ") + std::strerror(errno)));
  return kOk;
}

}  // namespace

int CmdOtp(Context& c, const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "add" || args[0] == "uri")) {
#ifdef KEYFERN_CLI_QUICK
    HandOver();
#else
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    return args[0] == "add" ? CmdOtpAdd(c, rest) : CmdOtpUri(c, rest);
#endif
  }
  return otpCode(c, args);
}

}  // namespace keyfern::cli
