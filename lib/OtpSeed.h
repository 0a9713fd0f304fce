// SPDX-License-Identifier: GPL-3.0-or-later
// The seed of one-time codes (RFC 4226 HOTP, RFC 6238 TOTP) and the two ways a secret's
// text writes one: an otpauth:// URI (the key URI format authenticator apps read from QR
// codes) or a "totp: BASE32" line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Bytes.h"
#include "Error.h"

namespace keyfern {

enum class OtpType { TOTP, HOTP };
enum class OtpAlgorithm { SHA1, SHA256, SHA512 };

inline constexpr int kOtpMinDigits = 6;
inline constexpr int kOtpMaxDigits = 8;
inline constexpr int kSteamDigits = 5;  // Steam's codes: five characters of its own alphabet

// One seed with its parameters. The secret bytes are wiped when the seed goes.
struct OtpSeed {
  OtpType type = OtpType::TOTP;
  std::string issuer;   // may be empty
  std::string account;  // may be empty
  Bytes secret;         // never empty in a parsed seed
  OtpAlgorithm algorithm = OtpAlgorithm::SHA1;
  int digits = 6;                // 6 to 8; ignored by Steam codes
  std::int64_t period = 30;      // TOTP: seconds per code, at least 1
  std::uint64_t counter = 0;     // HOTP: the counter of the next code
  bool steam = false;            // encoder=steam, or the issuer is Steam

  OtpSeed() = default;
  OtpSeed(const OtpSeed&) = default;
  OtpSeed(OtpSeed&&) noexcept = default;
  OtpSeed& operator=(const OtpSeed&);
  OtpSeed& operator=(OtpSeed&&) noexcept;
  ~OtpSeed();
};

// "SHA1", "SHA256", "SHA512"; parsing ignores case and also takes "SHA-1" and the like.
const char* OtpAlgorithmName(OtpAlgorithm a);
Result<OtpAlgorithm> ParseOtpAlgorithm(std::string_view name);

// Whether a line (blanks around it ignored) is written as a seed: it begins with
// "otpauth://" or "totp:", in any case. Such a line is a seed or a fault, never a note.
bool IsOtpSeedLine(std::string_view line);

// otpauth://totp/LABEL?PARAMETERS or otpauth://hotp/LABEL?PARAMETERS. LABEL is
// "issuer:account" or "account", percent-encoded; the parameters are secret (base32,
// required), issuer, algorithm (SHA1, SHA256, SHA512), digits (6-8), period (TOTP, in
// seconds), counter (HOTP) and encoder=steam. Unknown parameters are ignored; a known one
// given twice is refused. Every refusal says what is wrong in plain words.
Result<OtpSeed> ParseOtpAuthUri(std::string_view uri);
// "totp: BASE32": a TOTP seed with the defaults (SHA1, 6 digits, 30 seconds).
Result<OtpSeed> ParseTotpLine(std::string_view line);
// Either form; blanks around the line are ignored.
Result<OtpSeed> ParseOtpSeedLine(std::string_view line);
// The text a QR code held: only an otpauth:// URI is a seed.
Result<OtpSeed> OtpSeedFromQrText(std::string_view text);

// A TOTP or HOTP seed from a base32 secret typed by hand, checked as a URI's would be.
Result<OtpSeed> NewOtpSeed(OtpType type, std::string_view base32Secret, OtpAlgorithm algorithm = OtpAlgorithm::SHA1,
                           int digits = 6, std::int64_t period = 30, std::uint64_t counter = 0);

// The rules every usable seed keeps (a secret, 6-8 digits, a period of at least 1).
Error CheckOtpSeed(const OtpSeed& seed);

// The canonical URI: otpauth://TYPE/ISSUER:ACCOUNT?secret=...&issuer=...&algorithm=...
// &digits=...&period=... (TOTP) or &counter=... (HOTP), and &encoder=steam for Steam.
// The secret is upper-case base32 without padding; label and values are percent-encoded
// (everything but letters, digits, "-._~" and "@"). Parsing it gives the same seed.
// The caller wipes the result (BurnString) when done.
std::string RenderOtpAuthUri(const OtpSeed& seed);

}  // namespace keyfern
