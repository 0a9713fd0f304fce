// SPDX-License-Identifier: GPL-3.0-or-later
// One-time codes from a seed: HOTP (RFC 4226), TOTP (RFC 6238) and Steam's five-character
// codes, with HMAC from OpenSSL.
#pragma once

#include <cstdint>
#include <string>

#include "Error.h"
#include "OtpSeed.h"

namespace keyfern {

// The code for one counter value: digits decimal digits with leading zeros, or for Steam
// five characters of "23456789BCDFGHJKMNPQRTVWXY". The caller wipes it when done.
Result<std::string> HotpCode(const OtpSeed& seed, std::uint64_t counter);

// TOTP's counter at a time: floor(unixTime / period), counted from the Unix epoch; times
// before it count as the epoch.
std::uint64_t TotpCounter(const OtpSeed& seed, std::int64_t unixTime);
// The TOTP code at a time (seconds since the epoch).
Result<std::string> TotpCode(const OtpSeed& seed, std::int64_t unixTime);
// Seconds until the TOTP code changes, 1 to period.
std::int64_t TotpSecondsLeft(const OtpSeed& seed, std::int64_t unixTime);

}  // namespace keyfern
