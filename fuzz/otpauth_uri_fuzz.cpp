// SPDX-License-Identifier: GPL-3.0-or-later
// One-time code seeds from outside (a pasted line, a QR code's text, an imported entry):
// whatever parses keeps the seed rules, gives a code, and renders to a canonical URI that
// parses back to the same seed; the same text below a first line is found, shown and (for
// HOTP) moved on to a text that holds the next counter and nothing else changed; base32
// that decodes re-encodes and decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Base32.h"
#include "OneTimeCode.h"
#include "OtpSecretText.h"
#include "OtpSeed.h"

using namespace keyfern;

namespace {

void same(const OtpSeed& a, const OtpSeed& b) {
  if (a.type != b.type || a.issuer != b.issuer || a.account != b.account || a.secret != b.secret ||
      a.algorithm != b.algorithm || a.digits != b.digits || a.steam != b.steam)
    std::abort();
  if (a.type == OtpType::TOTP ? a.period != b.period : a.counter != b.counter) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto seed = ParseOtpSeedLine(in);
  if (seed.ok()) {
    if (CheckOtpSeed(*seed)) std::abort();
    auto code = seed->type == OtpType::HOTP ? HotpCode(*seed, seed->counter) : TotpCode(*seed, 1700000000);
    if (!code.ok()) std::abort();
    if (code->size() != static_cast<std::size_t>(seed->steam ? kSteamDigits : seed->digits)) std::abort();
    const std::string uri = RenderOtpAuthUri(*seed);
    auto back = ParseOtpAuthUri(uri);
    if (!back.ok()) std::abort();
    same(*seed, *back);
    if (RenderOtpAuthUri(*back) != uri) std::abort();
  }

  // The same text as a secret's second line, with notes around it.
  const std::string text = "password\n" + std::string(in) + "\nnotes";
  const OneTimeCodeView view = ViewOneTimeCode(text, 1700000000);
  if (view.hasSeed != FindOtpSeedLine(text).found) std::abort();
  if (view.hasSeed && !view.err && view.type == OtpType::TOTP && view.code.empty()) std::abort();
  auto step = NextHotpCode(text);
  if (step.ok()) {
    auto before = ReadOtpSeed(text);
    auto after = ReadOtpSeed(step->newText);
    if (!before.ok() || !after.ok() || after->counter != before->counter + 1 || step->usedCounter != before->counter)
      std::abort();
    after->counter = before->counter;
    same(*before, *after);
    if (step->newText.compare(0, 9, "password\n") != 0) std::abort();
  }
  if (seed.ok()) {
    auto added = AddOtpSeed("password\nnotes", *seed, false);
    if (!added.ok()) std::abort();
    auto read = ReadOtpSeed(*added);
    if (!read.ok()) std::abort();
    same(*seed, *read);
  }

  auto bytes = Base32Decode(in);
  if (bytes.ok()) {
    auto again = Base32Decode(Base32Encode(*bytes));
    if (!again.ok() || *again != *bytes) std::abort();
  }
  return 0;
}
