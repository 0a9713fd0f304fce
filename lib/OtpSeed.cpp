// SPDX-License-Identifier: GPL-3.0-or-later
#include "OtpSeed.h"

#include <limits>

#include "Base32.h"
#include "ScopeGuard.h"
#include "Security.h"

namespace keyfern {

OtpSeed& OtpSeed::operator=(const OtpSeed& o) {
  if (this != &o) {
    Burn(secret);
    type = o.type;
    issuer = o.issuer;
    account = o.account;
    secret = o.secret;
    algorithm = o.algorithm;
    digits = o.digits;
    period = o.period;
    counter = o.counter;
    steam = o.steam;
  }
  return *this;
}

OtpSeed& OtpSeed::operator=(OtpSeed&& o) noexcept {
  if (this != &o) {
    Burn(secret);
    type = o.type;
    issuer = std::move(o.issuer);
    account = std::move(o.account);
    secret = std::move(o.secret);
    algorithm = o.algorithm;
    digits = o.digits;
    period = o.period;
    counter = o.counter;
    steam = o.steam;
  }
  return *this;
}

OtpSeed::~OtpSeed() { Burn(secret); }

namespace {

constexpr std::string_view kScheme = "otpauth://";
constexpr std::string_view kTotpPrefix = "totp:";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

bool equalsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && startsWithNoCase(a, b); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A value from the URI as it may appear in a message: short, printable.
std::string shown(std::string_view v) {
  std::string out;
  for (char c : v.substr(0, 24)) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  if (v.size() > 24) out += "...";
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 percent-decoding; "+" stays a plus sign, as in any URI.
bool percentDecode(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '@';
}

std::string percentEncode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A whole decimal number in [lo, hi], digits only.
bool parseDecimal(std::string_view s, std::uint64_t lo, std::uint64_t hi, std::uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

Error decodeSecret(std::string_view text, Bytes* out) {
  auto r = Base32Decode(text);
  if (!r) return Error::WithCause("the secret is not valid base32 (" + r.err.Message() + ")", r.err);
  if (r->empty()) {
    return Error::New("the secret is empty");
  }
  *out = std::move(r.value);
  return {};
}

constexpr std::int64_t kMaxPeriod = std::numeric_limits<std::int32_t>::max();

}  // namespace

const char* OtpAlgorithmName(OtpAlgorithm a) {
  switch (a) {
    case OtpAlgorithm::SHA256: return "SHA256";
    case OtpAlgorithm::SHA512: return "SHA512";
    case OtpAlgorithm::SHA1: break;
  }
  return "SHA1";
}

Result<OtpAlgorithm> ParseOtpAlgorithm(std::string_view name) {
  std::string n;
  for (char c : name)
    if (c != '-' && c != '_') n.push_back(lower(c));
  if (n == "sha1") return OtpAlgorithm::SHA1;
  if (n == "sha256") return OtpAlgorithm::SHA256;
  if (n == "sha512") return OtpAlgorithm::SHA512;
  return Error::New("unknown algorithm \"" + shown(name) + "\" (SHA1, SHA256 or SHA512)");
}

bool IsOtpSeedLine(std::string_view line) {
  line = trim(line);
  return startsWithNoCase(line, kScheme) || startsWithNoCase(line, kTotpPrefix);
}

Error CheckOtpSeed(const OtpSeed& seed) {
  if (seed.secret.empty()) return Error::New("the seed holds no secret");
  if (!seed.steam && (seed.digits < kOtpMinDigits || seed.digits > kOtpMaxDigits))
    return Error::New("digits must be 6, 7 or 8, not " + std::to_string(seed.digits));
  if (seed.type == OtpType::TOTP && (seed.period < 1 || seed.period > kMaxPeriod))
    return Error::New("period must be a whole number of seconds from 1, not " + std::to_string(seed.period));
  return {};
}

Result<OtpSeed> ParseOtpAuthUri(std::string_view uri) {
  uri = trim(uri);
  if (!startsWithNoCase(uri, kScheme)) return Error::New("not an otpauth:// URI");
  std::string_view rest = uri.substr(kScheme.size());
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  const std::string_view type = rest.substr(0, slash);
  const std::string_view label = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  OtpSeed seed;
  if (equalsNoCase(type, "totp")) seed.type = OtpType::TOTP;
  else if (equalsNoCase(type, "hotp")) seed.type = OtpType::HOTP;
  else return Error::New("unknown one-time code type \"" + shown(type) + "\" (totp or hotp)");

  // One buffer, large enough for any part, so the secret's text is never left behind in
  // a buffer given up by growing.
  std::string decoded;
  decoded.reserve(uri.size());
  auto wipeDecoded = ScopeExit([&] { BurnString(decoded); });
  // "issuer:account". A literal colon separates; a label without one may still separate
  // with an encoded colon ("Example%3Aalice").
  std::string labelIssuer;
  if (const auto colon = label.find(':'); colon != std::string_view::npos) {
    if (!percentDecode(label.substr(0, colon), &decoded)) return Error::New("bad percent-encoding in the label");
    labelIssuer = std::string(trim(decoded));
    if (!percentDecode(label.substr(colon + 1), &decoded)) return Error::New("bad percent-encoding in the label");
    seed.account = std::string(trim(decoded));
  } else {
    if (!percentDecode(label, &decoded)) return Error::New("bad percent-encoding in the label");
    if (const auto at = decoded.find(':'); at != std::string::npos) {
      labelIssuer = std::string(trim(std::string_view(decoded).substr(0, at)));
      seed.account = std::string(trim(std::string_view(decoded).substr(at + 1)));
    } else {
      seed.account = std::string(trim(decoded));
    }
  }

  bool haveSecret = false, haveIssuer = false, haveAlgorithm = false, haveDigits = false, havePeriod = false,
       haveCounter = false, haveEncoder = false;
  std::string digitsText;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto once = [&](bool& seen) -> Error {
      if (seen) return Error::New("the URI gives " + std::string(name) + " twice");
      seen = true;
      return {};
    };
    if (!percentDecode(raw, &decoded)) return Error::New("bad percent-encoding in the " + shown(name) + " parameter");
    if (equalsNoCase(name, "secret")) {
      if (Error e = once(haveSecret)) return e;
      if (decoded.empty()) return Error::New("the URI holds no secret (secret= is empty)");
      if (Error e = decodeSecret(decoded, &seed.secret)) return e;
    } else if (equalsNoCase(name, "issuer")) {
      if (Error e = once(haveIssuer)) return e;
      seed.issuer = std::string(trim(decoded));
    } else if (equalsNoCase(name, "algorithm")) {
      if (Error e = once(haveAlgorithm)) return e;
      auto a = ParseOtpAlgorithm(decoded);
      if (!a) return a.err;
      seed.algorithm = *a;
    } else if (equalsNoCase(name, "digits")) {
      if (Error e = once(haveDigits)) return e;
      digitsText = decoded;
    } else if (equalsNoCase(name, "period")) {
      if (Error e = once(havePeriod)) return e;
      std::uint64_t v;
      if (!parseDecimal(decoded, 1, static_cast<std::uint64_t>(kMaxPeriod), &v))
        return Error::New("period must be a whole number of seconds from 1, not \"" + shown(decoded) + "\"");
      seed.period = static_cast<std::int64_t>(v);
    } else if (equalsNoCase(name, "counter")) {
      if (Error e = once(haveCounter)) return e;
      if (!parseDecimal(decoded, 0, std::numeric_limits<std::uint64_t>::max(), &seed.counter))
        return Error::New("counter must be a whole number from 0, not \"" + shown(decoded) + "\"");
    } else if (equalsNoCase(name, "encoder")) {
      if (Error e = once(haveEncoder)) return e;
      if (equalsNoCase(decoded, "steam")) seed.steam = true;
      else return Error::New("unknown encoder \"" + shown(decoded) + "\" (only steam is known)");
    }
  }
  if (!haveSecret) return Error::New("the URI holds no secret (no secret= parameter)");
  if (seed.issuer.empty()) seed.issuer = labelIssuer;
  if (equalsNoCase(seed.issuer, "steam")) seed.steam = true;
  if (haveDigits) {
    std::uint64_t v = 0;
    const bool number = parseDecimal(digitsText, 0, 99, &v);
    if (!number || !((v >= kOtpMinDigits && v <= kOtpMaxDigits) || (seed.steam && v == kSteamDigits)))
      return Error::New("digits must be 6, 7 or 8, not \"" + shown(digitsText) + "\"");
    seed.digits = static_cast<int>(v);
  }
  if (seed.steam) seed.digits = kSteamDigits;
  if (Error e = CheckOtpSeed(seed)) return e;
  return seed;
}

Result<OtpSeed> ParseTotpLine(std::string_view line) {
  line = trim(line);
  if (!startsWithNoCase(line, kTotpPrefix)) return Error::New("not a \"totp:\" line");
  const std::string_view text = trim(line.substr(kTotpPrefix.size()));
  if (text.empty()) return Error::New("the totp: line holds no secret");
  OtpSeed seed;
  if (Error e = decodeSecret(text, &seed.secret)) return e;
  return seed;
}

Result<OtpSeed> ParseOtpSeedLine(std::string_view line) {
  line = trim(line);
  if (startsWithNoCase(line, kTotpPrefix)) return ParseTotpLine(line);
  return ParseOtpAuthUri(line);
}

Result<OtpSeed> OtpSeedFromQrText(std::string_view text) {
  if (!startsWithNoCase(trim(text), kScheme)) {
    if (startsWithNoCase(trim(text), "otpauth-migration://"))
      return Error::New("the QR code holds an authenticator app's export (otpauth-migration://), not an otpauth:// URI");
    return Error::New("the QR code holds no otpauth:// URI");
  }
  auto r = ParseOtpAuthUri(text);
  if (!r) return Error::Wrap("the QR code's URI", r.err);
  return r;
}

Result<OtpSeed> NewOtpSeed(OtpType type, std::string_view base32Secret, OtpAlgorithm algorithm, int digits,
                           std::int64_t period, std::uint64_t counter) {
  OtpSeed seed;
  seed.type = type;
  seed.algorithm = algorithm;
  seed.digits = digits;
  seed.period = period;
  seed.counter = counter;
  const std::string_view text = trim(base32Secret);
  if (text.empty()) return Error::New("the secret is empty");
  if (Error e = decodeSecret(text, &seed.secret)) return e;
  if (Error e = CheckOtpSeed(seed)) return e;
  return seed;
}

std::string RenderOtpAuthUri(const OtpSeed& seed) {
  // The separator is a literal colon; colons inside the names are encoded. A name with a
  // colon and no issuer gets an empty issuer before it, so that it is not split.
  std::string label;
  if (!seed.issuer.empty() || seed.account.find(':') != std::string::npos) label = percentEncode(seed.issuer) + ":";
  label += percentEncode(seed.account);
  std::string secret = Base32Encode(seed.secret);
  auto wipe = ScopeExit([&] { BurnString(secret); });
  // Appended into one buffer reserved for all of it, so no copy of the secret is left behind.
  std::string uri;
  uri.reserve(160 + label.size() * 2 + secret.size());
  uri += kScheme;
  uri += seed.type == OtpType::HOTP ? "hotp/" : "totp/";
  uri += label;
  uri += "?secret=";
  uri += secret;
  if (!seed.issuer.empty()) uri += "&issuer=" + percentEncode(seed.issuer);
  uri += std::string("&algorithm=") + OtpAlgorithmName(seed.algorithm);
  uri += "&digits=" + std::to_string(seed.steam ? kSteamDigits : seed.digits);
  if (seed.type == OtpType::HOTP) uri += "&counter=" + std::to_string(seed.counter);
  else uri += "&period=" + std::to_string(seed.period);
  if (seed.steam) uri += "&encoder=steam";
  return uri;
}

}  // namespace keyfern
