// SPDX-License-Identifier: GPL-3.0-or-later
// HOTP and TOTP against the published vectors of RFC 4226 and RFC 6238 (tests/vectors/otp),
// Steam's codes, and the seconds a TOTP code has left.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "lib/OneTimeCode.h"
#include "lib/OtpSeed.h"

using namespace keyfern;
using namespace keyfern::test;

namespace {

// The data lines of a vector file, split at blanks.
std::vector<std::vector<std::string>> vectorLines(const std::string& name) {
  std::ifstream in(VectorsDir() / "otp" / name);
  EXPECT_TRUE(in) << name;
  std::vector<std::vector<std::string>> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    out.push_back(f);
  }
  return out;
}

OtpSeed asciiSeed(const std::string& secret, OtpAlgorithm a, int digits) {
  OtpSeed s;
  s.secret = Bytes(secret.begin(), secret.end());
  s.algorithm = a;
  s.digits = digits;
  return s;
}

TEST(OneTimeCode, Rfc4226AppendixD) {
  const auto lines = vectorLines("rfc4226-appendix-d.txt");
  ASSERT_EQ(lines.size(), 10u);
  for (const auto& f : lines) {
    const std::uint64_t count = std::stoull(f[0]);
    const std::uint64_t truncated = std::stoull(f[2]);
    // 6 digits as the table gives them; 7 and 8 from its truncated value.
    for (int digits : {6, 7, 8}) {
      std::uint64_t mod = 1;
      for (int i = 0; i < digits; ++i) mod *= 10;
      std::string want = std::to_string(truncated % mod);
      want.insert(0, static_cast<std::size_t>(digits) - want.size(), '0');
      if (digits == 6) {
        EXPECT_EQ(want, f[3]);
      }
      auto code = HotpCode(asciiSeed("12345678901234567890", OtpAlgorithm::SHA1, digits), count);
      ASSERT_TRUE(code.ok()) << code.err.Message();
      EXPECT_EQ(*code, want) << "count " << count << ", " << digits << " digits";
    }
  }
}

TEST(OneTimeCode, Rfc6238AppendixB) {
  const auto lines = vectorLines("rfc6238-appendix-b.txt");
  ASSERT_EQ(lines.size(), 18u);
  const std::string digitsText = "1234567890123456789012345678901234567890123456789012345678901234";
  for (const auto& f : lines) {
    const std::int64_t t = std::stoll(f[0]);
    OtpAlgorithm a = OtpAlgorithm::SHA1;
    std::size_t len = 20;
    if (f[3] == "SHA256") a = OtpAlgorithm::SHA256, len = 32;
    if (f[3] == "SHA512") a = OtpAlgorithm::SHA512, len = 64;
    const OtpSeed seed = asciiSeed(digitsText.substr(0, len), a, 8);
    EXPECT_EQ(TotpCounter(seed, t), std::stoull(f[1], nullptr, 16)) << f[0];
    auto code = TotpCode(seed, t);
    ASSERT_TRUE(code.ok()) << code.err.Message();
    EXPECT_EQ(*code, f[2]) << f[0] << " " << f[3];
  }
}

TEST(OneTimeCode, SteamCodesAreFiveLettersOfItsAlphabet) {
  // Steam writes the truncated value (RFC 4226's "Decimal" column) in base 26, lowest
  // digit first, in the alphabet 23456789BCDFGHJKMNPQRTVWXY.
  const std::string alphabet = "23456789BCDFGHJKMNPQRTVWXY";
  OtpSeed seed = asciiSeed("12345678901234567890", OtpAlgorithm::SHA1, 6);
  seed.steam = true;
  for (const auto& f : vectorLines("rfc4226-appendix-d.txt")) {
    std::uint64_t v = std::stoull(f[2]);
    std::string want;
    for (int i = 0; i < 5; ++i, v /= 26) want += alphabet[v % 26];
    auto code = HotpCode(seed, std::stoull(f[0]));
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, want) << f[0];
  }
}

TEST(OneTimeCode, SecondsLeftCountDownWithinThePeriod) {
  OtpSeed seed = asciiSeed("12345678901234567890", OtpAlgorithm::SHA1, 6);
  struct Case {
    std::int64_t period, time, left;
  } cases[] = {{30, 0, 30}, {30, 1, 29}, {30, 29, 1}, {30, 30, 30}, {60, 59, 1}, {60, 1234567890, 30}, {1, 5, 1}};
  for (const Case& c : cases) {
    seed.period = c.period;
    EXPECT_EQ(TotpSecondsLeft(seed, c.time), c.left) << c.period << " " << c.time;
  }
  // The code is the same for every second of one period and changes at its end.
  seed.period = 30;
  EXPECT_EQ(*TotpCode(seed, 1111111110), *TotpCode(seed, 1111111139));
  EXPECT_NE(*TotpCode(seed, 1111111139), *TotpCode(seed, 1111111140));
}

TEST(OneTimeCode, UnusableSeedsGiveNoCode) {
  OtpSeed empty;
  EXPECT_FALSE(HotpCode(empty, 0).ok());
  OtpSeed nine = asciiSeed("12345678901234567890", OtpAlgorithm::SHA1, 9);
  EXPECT_FALSE(HotpCode(nine, 0).ok());
}

}  // namespace
