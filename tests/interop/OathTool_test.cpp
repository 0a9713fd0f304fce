// SPDX-License-Identifier: GPL-3.0-or-later
// One-time codes against oathtool (OATH Toolkit) over random seeds, times and parameters:
// HOTP and TOTP, SHA-1/256/512, 6 to 8 digits, periods from one second to a day, seeds
// given as otpauth:// URIs and as "totp:" lines, both read through a secret's text.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "TestSupport.h"
#include "lib/Base32.h"
#include "lib/OneTimeCode.h"
#include "lib/OtpSecretText.h"
#include "lib/OtpSeed.h"

using namespace keyfern;
using namespace keyfern::test;

namespace {

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) s += std::string{d[x >> 4], d[x & 15]};
  return s;
}

// oathtool's codes, one per line: the window of codes from the given counter or time on.
std::vector<std::string> oathtool(const std::string& args) {
  std::string out;
  const int rc = Run("oathtool " + args + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << "oathtool " << args << ": " << out;
  std::vector<std::string> codes;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) codes.push_back(line);
  return codes;
}

TEST(OathTool, RandomSeedsTimesAndParametersAgree) {
  ASSERT_TRUE(HaveTool("oathtool")) << "peer tool missing: oathtool (Debian package oathtool)";
  // A fixed start, so that a failure can be replayed; the trace names the case.
  std::mt19937_64 rng(0x6f7470u);
  const char* modes[] = {"sha1", "sha256", "sha512"};
  const OtpAlgorithm algorithms[] = {OtpAlgorithm::SHA1, OtpAlgorithm::SHA256, OtpAlgorithm::SHA512};
  const std::int64_t periods[] = {1, 10, 15, 30, 30, 30, 45, 60, 90, 120, 300, 3600, 86400};
  constexpr int kWindow = 2;  // each oathtool run gives three consecutive codes
  for (int round = 0; round < 240; ++round) {
    Bytes secret(1 + rng() % 64);
    for (auto& b : secret) b = static_cast<std::uint8_t>(rng());
    const bool hotp = round % 3 == 0;  // oathtool's HOTP is HMAC-SHA-1 only
    // Some TOTP seeds as "totp:" lines, which mean SHA-1, 6 digits and 30 seconds.
    const bool totpLine = !hotp && round % 5 == 2;
    const int alg = hotp || totpLine ? 0 : static_cast<int>(rng() % 3);
    const int digits = totpLine ? 6 : 6 + static_cast<int>(rng() % 3);
    const std::int64_t period = totpLine ? 30 : periods[rng() % std::size(periods)];
    // Counters across the whole 64-bit range, times up to the year 2514.
    std::uint64_t counter = rng() >> (rng() % 64);
    if (counter > UINT64_MAX - kWindow) counter -= kWindow;
    const std::int64_t time = static_cast<std::int64_t>(rng() % (1ULL << 34));

    OtpSeed seed;
    seed.type = hotp ? OtpType::HOTP : OtpType::TOTP;
    seed.account = "case" + std::to_string(round);
    seed.secret = secret;
    seed.algorithm = algorithms[alg];
    seed.digits = digits;
    seed.period = period;
    seed.counter = counter;
    // The seed as a secret holds it: a canonical URI, or (plain TOTP) a grouped "totp:" line.
    std::string line = RenderOtpAuthUri(seed);
    if (totpLine) {
      std::string b32 = Base32Encode(secret), grouped;
      for (std::size_t i = 0; i < b32.size(); ++i) grouped += (i && i % 4 == 0 ? " " : "") + b32.substr(i, 1);
      line = "totp: " + grouped;
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + line + " at " + std::to_string(time));
    const std::string text = "password\nuser: someone\n" + line + "\n";

    std::vector<std::string> want;
    if (hotp) {
      want = oathtool("--hotp -d " + std::to_string(digits) + " -c " + std::to_string(counter) + " -w " +
                      std::to_string(kWindow) + " " + hex(secret));
    } else {
      // The base32 form too, as people paste it: lower case in groups.
      std::string key = hex(secret);
      if (round % 4 == 1) {
        std::string b32 = Base32Encode(secret);
        for (char& c : b32) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        key = "-b '" + b32 + "'";
      }
      want = oathtool(std::string("--totp=") + modes[alg] + " -d " + std::to_string(digits) + " -s " +
                      std::to_string(period) + "s --now=@" + std::to_string(time) + " -w " + std::to_string(kWindow) +
                      " " + key);
    }
    ASSERT_EQ(want.size(), static_cast<std::size_t>(kWindow + 1));
    if (hotp) {
      std::string current = text;
      for (int k = 0; k <= kWindow; ++k) {
        auto step = NextHotpCode(current);
        ASSERT_TRUE(step.ok()) << step.err.Message();
        EXPECT_EQ(step->code, want[static_cast<std::size_t>(k)]) << "counter " << counter + k;
        current = step->newText;
      }
    } else {
      for (int k = 0; k <= kWindow; ++k) {
        const std::int64_t t = time + k * period;
        const OneTimeCodeView view = ViewOneTimeCode(text, t);
        ASSERT_FALSE(view.err) << view.err.Message();
        EXPECT_EQ(view.code, want[static_cast<std::size_t>(k)]) << "time " << t;
        EXPECT_EQ(view.secondsLeft, period - t % period);
      }
    }
  }
}

}  // namespace
