// SPDX-License-Identifier: GPL-3.0-or-later
// The one-time-code seeds that other managers keep, turned into otpauth:// URIs (the
// Key Uri Format that authenticator apps read): a URI is kept as it is, a base32 seed gets
// a label, its issuer and any non-default digits, period or algorithm.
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

// Empty when value is neither an otpauth:// URI nor a base32 seed.
std::string ToOtpAuthUri(std::string_view value, const OtpParams& params, std::string_view issuer,
                         std::string_view account);
// Percent-encoding of everything but unreserved characters (RFC 3986).
std::string PercentEncode(std::string_view s);

}  // namespace keyfern::import
