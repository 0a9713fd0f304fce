// SPDX-License-Identifier: GPL-3.0-or-later
// The one-time-code seeds that other managers keep, as the otpauth:// line of a vault
// secret: a URI that the one-time-code reader accepts is kept as it is written; a base32
// seed becomes the canonical URI with its label, issuer and any non-default digits, period
// or algorithm (OtpSeed.h does the checking and the writing).
#pragma once

#include <string>
#include <string_view>

namespace keyfern::import {

struct OtpParams {
  int digits = 6;
  int period = 30;
  std::string algorithm = "SHA1";  // SHA1, SHA256 or SHA512
  bool steam = false;              // Steam's five-character codes
};

// Empty when value is neither a usable otpauth:// URI nor a usable base32 seed; the caller
// then keeps the value as a plain field, so that it never becomes a faulty seed line.
std::string ToOtpAuthUri(std::string_view value, const OtpParams& params, std::string_view issuer,
                         std::string_view account);

}  // namespace keyfern::import
