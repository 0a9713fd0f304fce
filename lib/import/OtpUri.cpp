// SPDX-License-Identifier: GPL-3.0-or-later
#include "OtpUri.h"

#include <cctype>

#include "ImportText.h"

namespace keyfern::import {

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ToOtpAuthUri(std::string_view value, const OtpParams& params, std::string_view issuer,
                         std::string_view account) {
  const std::string v = Trim(value);
  if (StartsWith(Lower(v), "otpauth://")) return v;
  // A base32 seed: blanks and dashes are grouping, padding is optional, case does not matter.
  std::string seed;
  for (char ch : v) {
    if (ch == ' ' || ch == '-' || ch == '=') continue;
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!((up >= 'A' && up <= 'Z') || (up >= '2' && up <= '7'))) return {};
    seed.push_back(up);
  }
  if (seed.empty()) return {};
  const std::string iss = Trim(issuer), acc = Trim(account);
  std::string label;
  if (!iss.empty() && !acc.empty()) label = PercentEncode(iss) + ":" + PercentEncode(acc);
  else if (!acc.empty()) label = PercentEncode(acc);
  else if (!iss.empty()) label = PercentEncode(iss);
  else label = "imported";
  std::string uri = "otpauth://totp/" + label + "?secret=" + seed;
  if (!iss.empty()) uri += "&issuer=" + PercentEncode(iss);
  if (params.steam) {
    uri += "&encoder=steam&digits=5";
  } else {
    if (params.digits != 6) uri += "&digits=" + std::to_string(params.digits);
    if (params.algorithm != "SHA1") uri += "&algorithm=" + params.algorithm;
  }
  if (params.period != 30) uri += "&period=" + std::to_string(params.period);
  return uri;
}

}  // namespace keyfern::import
