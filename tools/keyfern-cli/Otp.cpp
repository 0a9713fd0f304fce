// SPDX-License-Identifier: GPL-3.0-or-later
// otp add puts a seed into an existing secret; otp uri prints a secret's seed as a URI or
// as a QR code drawn in the terminal. Both run in keyfern-cli-full, which links the picture
// and QR code libraries.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Args.h"
#include "Cli.h"
#include "Terminal.h"
#include "lib/GrayImage.h"
#include "lib/OneTimeCode.h"
#include "lib/OtpSecretText.h"
#include "lib/OtpSeed.h"
#include "lib/QrCode.h"
#include "lib/ScopeGuard.h"
#include "lib/Security.h"

namespace keyfern::cli {

namespace {

// A seed typed or piped in: one line from standard input, or from the terminal without echo.
Failure readSeedText(const std::string& rel, std::string* out) {
  if (::isatty(STDIN_FILENO) == 1) {
    auto r = ReadPassphrase("One-time code URI or base32 secret for " + rel + ":");
    if (!r) return Fail(kBadInput, r.err);
    *out = std::move(r.value);
    return {};
  }
  std::string line;
  line.reserve(16 * 1024);
  char ch;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      BurnString(line);
      return Fail(kFailed, std::string("read standard input: ") + std::strerror(errno));
    }
    if (n == 0 || ch == '\n') break;
    if (line.size() + 1 >= line.capacity()) {
      BurnString(line);
      return Fail(kBadInput, "the one-time code seed on standard input is longer than 16 KiB");
    }
    line.push_back(ch);
  }
  ch = 0;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *out = std::move(line);
  return {};
}

}  // namespace

int CmdOtpAdd(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("otp add", args,
                            {{"--force"},
                             {"--secret", "--digits", "--period", "--algorithm", "--counter", "--qr"},
                             {{"-f", "--force"}}},
                            &a))
    return Report(f);
  auto wipeArgs = ScopeExit([&] {
    for (std::string& p : a.pos) BurnString(p);
    if (a.values.count("--secret")) BurnString(a.values["--secret"]);
  });
  if (a.pos.empty() || a.pos.size() > 2)
    return Report(Fail(kUsage, "otp add: give PATH and a URI, --secret BASE32 or --qr IMAGE"));
  const bool haveUri = a.pos.size() == 2, haveSecret = a.values.count("--secret") > 0, haveQr = a.values.count("--qr") > 0;
  if (haveUri + haveSecret + haveQr > 1) return Report(Fail(kUsage, "otp add: give one of a URI, --secret and --qr"));
  const bool tuned = a.values.count("--digits") || a.values.count("--period") || a.values.count("--algorithm") ||
                     a.values.count("--counter");
  if (tuned && (haveUri || haveQr))
    return Report(Fail(kUsage, "otp add: --digits, --period, --algorithm and --counter go with a base32 secret, "
                               "not with a URI or a QR code"));
  if (a.values.count("--counter") && a.values.count("--period"))
    return Report(Fail(kUsage, "otp add: --period is for time-based codes, --counter for counter-based ones"));
  // The options are checked before anything is read.
  OtpAlgorithm algorithm = OtpAlgorithm::SHA1;
  if (a.values.count("--algorithm")) {
    auto r = ParseOtpAlgorithm(a.values["--algorithm"]);
    if (!r) return Report(Fail(kBadInput, r.err));
    algorithm = *r;
  }
  long digits = 6, period = 30, counter = 0;
  if (a.values.count("--digits") && !ParseNumber(a.values["--digits"], 0, 999, &digits))
    return Report(Fail(kUsage, "otp add: --digits needs a number (6, 7 or 8)"));
  if (a.values.count("--period") && !ParseNumber(a.values["--period"], 0, 999999999, &period))
    return Report(Fail(kUsage, "otp add: --period needs a number of seconds"));
  if (a.values.count("--counter") && !ParseNumber(a.values["--counter"], 0, 999999999, &counter))
    return Report(Fail(kUsage, "otp add: --counter needs a number from 0"));

  // The secret is found (and must be one that can be written) before a seed is read.
  std::string abs, rel;
  if (Failure f = c.Resolve(a.pos[0], &abs, &rel)) return Report(f);
  if (Failure f = c.Writable(rel, a.pos[0])) return Report(f);
  Secret s;
  if (Failure f = c.FindSecret(a.pos[0], &s)) {
    if (f.message.rfind("no such secret", 0) == 0)
      f.message += " (otp add puts a one-time code into an existing secret; create it first with insert or generate)";
    return Report(f);
  }

  // The seed, checked in full before the secret is opened.
  OtpSeed seed;
  std::string typed;
  auto wipeTyped = ScopeExit([&] { BurnString(typed); });
  if (haveQr) {
    const std::string& image = a.values["--qr"];
    auto picture = ReadImageFile(image);
    if (!picture) return Report(Fail(kBadInput, picture.err));
    auto text = DecodeQrCode(*picture);
    if (!text) return Report(Fail(kBadInput, image + ": " + text.err.Message()));
    auto wipeText = ScopeExit([&] { BurnString(text.value); });
    auto r = OtpSeedFromQrText(*text);
    if (!r) return Report(Fail(kBadInput, image + ": " + r.err.Message()));
    seed = std::move(r.value);
  } else {
    if (haveUri || haveSecret) {
      const std::string& given = haveUri ? a.pos[1] : a.values["--secret"];
      if (given == "-") {
        if (Failure f = readSeedText(s.rel, &typed)) return Report(f);
      } else {
        typed = given;
        WipeArgument(given);
        Note("keyfern-cli: the seed was given on the command line, where other programs can read it; "
             "next time leave it out and type or pipe it in");
      }
    } else if (Failure f = readSeedText(s.rel, &typed)) {
      return Report(f);
    }
    const bool isUri = IsOtpSeedLine(typed) && !haveSecret;
    if (!haveSecret && !isUri && typed.find("://") != std::string::npos)
      return Report(Fail(kBadInput, "not an otpauth:// URI"));
    if (isUri) {
      if (tuned) return Report(Fail(kUsage, "otp add: --digits, --period, --algorithm and --counter go with a base32 secret, not with a URI"));
      auto r = ParseOtpSeedLine(typed);
      if (!r) return Report(Fail(kBadInput, r.err));
      seed = std::move(r.value);
    } else {
      const OtpType type = a.values.count("--counter") ? OtpType::HOTP : OtpType::TOTP;
      auto r = NewOtpSeed(type, typed, algorithm, static_cast<int>(digits), period, static_cast<std::uint64_t>(counter));
      if (!r) return Report(Fail(kBadInput, r.err));
      seed = std::move(r.value);
      seed.account = OtpSecretName(s);
    }
  }

  Bytes plain;
  auto wipe = ScopeExit([&] { Burn(plain); });
  if (Failure f = c.Decrypt(s, &plain)) return Report(f);
  auto added = AddOtpSeed(TextOf(plain), seed, a.has("--force"));
  if (!added) {
    std::string m = s.rel + ": " + added.err.Message();
    if (FindOtpSeedLine(TextOf(plain)).found) m += "; nothing was saved (use --force to replace it)";
    return Report(Fail(kBadInput, m));
  }
  Bytes next(added->begin(), added->end());
  BurnString(added.value);
  auto wipeNext = ScopeExit([&] { Burn(next); });
  std::string finalPath;
  if (Failure f = c.Save(s.path, true, next, &finalPath)) return Report(f);
  Note(std::string("Added a ") + (seed.type == OtpType::HOTP ? "counter-based (HOTP)" : "time-based (TOTP)") +
       " one-time code to " + c.Relative(finalPath));
  return kOk;
}

int CmdOtpUri(Context& c, const std::vector<std::string>& args) {
  Args a;
  if (Failure f = ParseArgs("otp uri", args, {{"--qr"}, {}, {}}, &a)) return Report(f);
  if (a.pos.size() != 1) return Report(Fail(kUsage, "otp uri: give one PATH"));
  Secret s;
  if (Failure f = c.FindSecret(a.pos[0], &s)) return Report(f);
  Bytes plain;
  auto wipe = ScopeExit([&] { Burn(plain); });
  if (Failure f = c.Decrypt(s, &plain)) return Report(f);
  OtpSeed seed;
  if (Failure f = ReadSecretSeed(s, plain, &seed)) return Report(f);
  if (seed.issuer.empty() && seed.account.empty()) seed.account = OtpSecretName(s);
  std::string uri = RenderOtpAuthUri(seed);
  auto wipeUri = ScopeExit([&] { BurnString(uri); });
  std::string out;
  auto wipeOut = ScopeExit([&] { BurnString(out); });
  if (a.has("--qr")) {
    auto qr = EncodeQrCode(uri);
    if (!qr) return Report(Fail(kFailed, s.rel + ": " + qr.err.Message()));
    out = RenderQrHalfBlocks(*qr, kQrQuietZone, c.HumanOutput());
    struct winsize ws{};
    const int side = qr->size + 2 * kQrQuietZone;
    if (c.HumanOutput() && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_col < side)
      return Report(Fail(kNotReady, "the terminal is " + std::to_string(ws.ws_col) + " columns wide and the QR code needs " +
                                        std::to_string(side) + "; widen it and try again"));
  } else {
    out.reserve(uri.size() + 1);
    out += uri;
    out += '\n';
  }
  if (!WriteAll(STDOUT_FILENO, out.data(), out.size()))
    return Report(Fail(kFailed, std::string("write: ") + std::strerror(errno)));
  return kOk;
}

}  // namespace keyfern::cli
