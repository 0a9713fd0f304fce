// SPDX-License-Identifier: GPL-3.0-or-later
#include "OtpSecretText.h"

#include <limits>

#include "OneTimeCode.h"
#include "ScopeGuard.h"
#include "Security.h"

namespace keyfern {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The line's content without blanks around it, as offsets into the text.
void trimRange(std::string_view text, std::size_t* b, std::size_t* e) {
  while (*b < *e && blank(text[*b])) ++*b;
  while (*e > *b && blank(text[*e - 1])) --*e;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool nameIs(std::string_view name, std::string_view want) {
  if (name.size() != want.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (lower(name[i]) != want[i]) return false;
  return true;
}

std::string lineError(const OtpSeedLocation& at, const Error& cause) {
  return "line " + std::to_string(at.line + 1) + ": " + cause.Message();
}

}  // namespace

OneTimeCodeView::~OneTimeCodeView() { BurnString(code); }
HotpStep::~HotpStep() {
  BurnString(code);
  BurnString(newText);
}

OtpSeedLocation FindOtpSeedLine(std::string_view text) {
  OtpSeedLocation at;
  std::size_t start = 0;
  for (std::size_t line = 0; start <= text.size(); ++line) {
    std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t contentEnd = end;
    if (contentEnd > start && text[contentEnd - 1] == '\r') --contentEnd;
    if (line > 0 && IsOtpSeedLine(text.substr(start, contentEnd - start))) {
      at.found = true;
      at.line = line;
      at.begin = start;
      at.end = contentEnd;
      return at;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return at;
}

Result<OtpSeed> ReadOtpSeed(std::string_view text) {
  const OtpSeedLocation at = FindOtpSeedLine(text);
  if (!at.found) return Error::New("no one-time code in this secret");
  auto seed = ParseOtpSeedLine(text.substr(at.begin, at.end - at.begin));
  if (!seed) return Error::WithCause(lineError(at, seed.err), seed.err);
  return seed;
}

OneTimeCodeView ViewOneTimeCode(std::string_view text, std::int64_t unixTime) {
  OneTimeCodeView view;
  view.where = FindOtpSeedLine(text);
  view.hasSeed = view.where.found;
  if (!view.hasSeed) return view;
  auto seed = ParseOtpSeedLine(text.substr(view.where.begin, view.where.end - view.where.begin));
  if (!seed) {
    view.err = Error::WithCause(lineError(view.where, seed.err), seed.err);
    return view;
  }
  view.type = seed->type;
  view.steam = seed->steam;
  view.issuer = seed->issuer;
  view.account = seed->account;
  if (seed->type == OtpType::HOTP) {
    view.counter = seed->counter;
    return view;
  }
  auto code = TotpCode(*seed, unixTime);
  if (!code) {
    view.err = code.err;
    return view;
  }
  view.code = std::move(code.value);
  view.secondsLeft = TotpSecondsLeft(*seed, unixTime);
  view.period = seed->period;
  return view;
}

Result<HotpStep> NextHotpCode(std::string_view text) {
  const OtpSeedLocation at = FindOtpSeedLine(text);
  if (!at.found) return Error::New("no one-time code in this secret");
  std::size_t b = at.begin, e = at.end;
  trimRange(text, &b, &e);
  auto seed = ParseOtpSeedLine(text.substr(b, e - b));
  if (!seed) return Error::WithCause(lineError(at, seed.err), seed.err);
  if (seed->type != OtpType::HOTP) return Error::New("the one-time code is time-based (TOTP), not counter-based");
  if (seed->counter == std::numeric_limits<std::uint64_t>::max()) return Error::New("the HOTP counter is at its end");

  // The counter's digits in the URI: the value of the first counter= parameter, or the
  // place a new parameter goes (before any fragment).
  std::string_view uri = text.substr(b, e - b);
  if (const auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  const auto q = uri.find('?');
  std::size_t valueBegin = b + uri.size(), valueEnd = valueBegin;
  std::string insert;
  if (q == std::string_view::npos) {
    insert = "?counter=";
  } else {
    bool found = false;
    std::size_t pos = q + 1;
    while (pos <= uri.size()) {
      std::size_t amp = uri.find('&', pos);
      if (amp == std::string_view::npos) amp = uri.size();
      const std::string_view pair = uri.substr(pos, amp - pos);
      const auto eq = pair.find('=');
      if (nameIs(pair.substr(0, eq), "counter")) {
        valueBegin = b + pos + (eq == std::string_view::npos ? pair.size() : eq + 1);
        valueEnd = b + amp;
        if (eq == std::string_view::npos) insert = "=";
        found = true;
        break;
      }
      pos = amp + 1;
    }
    if (!found) insert = (q + 1 == uri.size() || uri.back() == '&') ? "counter=" : "&counter=";
  }

  HotpStep step;
  auto code = HotpCode(*seed, seed->counter);
  if (!code) return code.err;
  step.code = std::move(code.value);
  step.usedCounter = seed->counter;
  const std::string next = std::to_string(seed->counter + 1);
  step.newText.reserve(text.size() + insert.size() + next.size());
  step.newText.append(text.substr(0, valueBegin));
  step.newText.append(insert);
  step.newText.append(next);
  step.newText.append(text.substr(valueEnd));
  return step;
}

Result<std::string> AddOtpSeed(std::string_view text, const OtpSeed& seed, bool replace) {
  if (Error e = CheckOtpSeed(seed)) return e;
  const OtpSeedLocation at = FindOtpSeedLine(text);
  if (at.found && !replace)
    return Error::New("this secret already holds a one-time code (line " + std::to_string(at.line + 1) + ")");
  std::string uri = RenderOtpAuthUri(seed);
  auto wipe = ScopeExit([&] { BurnString(uri); });
  const std::string_view eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out;
  out.reserve(text.size() + uri.size() + 2 * eol.size());
  if (at.found) {
    out.append(text.substr(0, at.begin));
    out.append(uri);
    out.append(text.substr(at.end));
  } else if (text.empty()) {
    out.append(eol);
    out.append(uri);
    out.append(eol);
  } else {
    out.append(text);
    if (text.back() != '\n') out.append(eol);
    out.append(uri);
    if (text.back() == '\n') out.append(eol);
  }
  return out;
}

}  // namespace keyfern
