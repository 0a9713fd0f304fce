// SPDX-License-Identifier: GPL-3.0-or-later
// One-time codes kept in a secret's text: the seed is a line below the first (the first
// line is the password), written as an otpauth:// URI or a "totp: BASE32" line. Finding
// it, what the editor shows for it, taking an HOTP code (which moves the counter on in the
// text) and adding a seed. Nothing here writes files: callers save the text they get back,
// as every save does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Error.h"
#include "OtpSeed.h"

namespace keyfern {

// Where the seed line is: the first line below the first that IsOtpSeedLine accepts.
struct OtpSeedLocation {
  bool found = false;
  std::size_t line = 0;   // 0-based line number (lines end at "\n")
  std::size_t begin = 0;  // byte range of the line in the text, without its line end
  std::size_t end = 0;
};
OtpSeedLocation FindOtpSeedLine(std::string_view text);

// The seed of a secret's text; fails with "no one-time code in this secret" when there is
// no seed line, or with the line's fault ("line 3: digits must be 6, 7 or 8, not \"11\"").
Result<OtpSeed> ReadOtpSeed(std::string_view text);

// What the editor shows for a secret's text at a time, recomputed each second.
struct OneTimeCodeView {
  bool hasSeed = false;   // a seed line is there (usable or not)
  OtpSeedLocation where;  // the line to conceal like the password
  Error err;              // set when the seed line cannot be used; its message says why
  OtpType type = OtpType::TOTP;
  bool steam = false;
  std::string issuer, account;
  std::string code;              // TOTP: the code now; HOTP: empty until the next code is taken
  std::int64_t secondsLeft = 0;  // TOTP: until the code changes (1 to period)
  std::int64_t period = 0;       // TOTP: for the countdown bar
  std::uint64_t counter = 0;     // HOTP: the counter of the next code
  ~OneTimeCodeView();
};
OneTimeCodeView ViewOneTimeCode(std::string_view text, std::int64_t unixTime);

// The next HOTP code: the code for the counter the seed holds, and the text with that
// counter moved on by one (only the counter's digits change; a seed without counter= gets
// one). Save newText before the code is shown or used, so that no code is given twice.
struct HotpStep {
  std::string code;
  std::string newText;
  std::uint64_t usedCounter = 0;
  HotpStep() = default;
  HotpStep(HotpStep&&) noexcept = default;
  HotpStep& operator=(HotpStep&&) noexcept = default;
  ~HotpStep();
};
Result<HotpStep> NextHotpCode(std::string_view text);

// The text with the seed's canonical URI added as a line of its own at the end (below an
// empty first line when the text is empty). A text that already holds a seed line is
// refused, unless replace is set: then that line is replaced. The line ending follows the
// text's ("\r\n" when it uses it). The caller wipes the result when done.
Result<std::string> AddOtpSeed(std::string_view text, const OtpSeed& seed, bool replace);

}  // namespace keyfern
