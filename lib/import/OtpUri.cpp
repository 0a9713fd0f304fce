// SPDX-License-Identifier: GPL-3.0-or-later
#include "OtpUri.h"

#include <cctype>

#include "ImportText.h"
#include "OtpSeed.h"
#include "Security.h"

namespace keyfern::import {

std::string ToOtpAuthUri(std::string_view value, const OtpParams& params, std::string_view issuer,
                         std::string_view account) {
  std::string v = Trim(value);
  if (StartsWith(Lower(v), "otpauth://")) {
    auto seed = ParseOtpAuthUri(v);
    if (!seed) BurnString(v);
    return v;
  }
  // A base32 seed: blanks and dashes are grouping, padding is optional, case does not matter.
  std::string seedText;
  for (char ch : v) {
    if (ch == ' ' || ch == '-' || ch == '=') continue;
    seedText.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  BurnString(v);
  auto algorithm = ParseOtpAlgorithm(params.algorithm);
  auto seed = NewOtpSeed(OtpType::TOTP, seedText, algorithm ? *algorithm : OtpAlgorithm::SHA1,
                         params.steam ? kOtpMinDigits : params.digits, params.period);
  BurnString(seedText);
  if (!seed) return {};
  seed->issuer = Trim(issuer);
  seed->account = Trim(account);
  if (seed->account.empty()) seed->account = seed->issuer;
  seed->steam = params.steam;
  return RenderOtpAuthUri(*seed);
}

}  // namespace keyfern::import
