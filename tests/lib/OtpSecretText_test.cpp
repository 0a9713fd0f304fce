// SPDX-License-Identifier: GPL-3.0-or-later
// The seed in a secret's text: which line holds it, what the editor shows at a time, the
// next HOTP code with its counter moved on in the text, and adding a seed.
#include <gtest/gtest.h>

#include "lib/OneTimeCode.h"
#include "lib/OtpSecretText.h"

using namespace keyfern;

namespace {

// RFC 4226's secret "12345678901234567890" in base32, and its first codes.
constexpr const char* kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
const char* const kRfcCodes[] = {"755224", "287082", "359152", "969429"};

TEST(OtpSecretText, TheSeedIsTheFirstSeedLineBelowTheFirst) {
  struct Case {
    std::string text;
    bool found;
    std::size_t line;
    std::string content;
  } cases[] = {
      {"pw\nuser: me\notpauth://totp/x?secret=MZXW6\nmore", true, 2, "otpauth://totp/x?secret=MZXW6"},
      {"pw\r\n  totp: MZXW6  \r\n", true, 1, "  totp: MZXW6  "},
      {"pw\nTOTP:MZXW6", true, 1, "TOTP:MZXW6"},
      // The first line is the password, whatever it looks like.
      {"otpauth://totp/x?secret=MZXW6\nnotes", false, 0, ""},
      {"otpauth://totp/x?secret=MZXW6", false, 0, ""},
      // Only a line that begins so; the first of two.
      {"pw\nsee otpauth://totp/x?secret=MZXW6\ntotp: MZXW6\notpauth://hotp/y?secret=MZXW6", true, 2, "totp: MZXW6"},
      {"pw\nnotes\n", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    const OtpSeedLocation at = FindOtpSeedLine(c.text);
    EXPECT_EQ(at.found, c.found) << c.text;
    if (!c.found) continue;
    EXPECT_EQ(at.line, c.line) << c.text;
    EXPECT_EQ(c.text.substr(at.begin, at.end - at.begin), c.content) << c.text;
  }
  EXPECT_EQ(ReadOtpSeed("pw\nnotes").err.Message(), "no one-time code in this secret");
  EXPECT_EQ(ReadOtpSeed("pw\nnotes\notpauth://totp/x?secret=MZXW6&period=0").err.Message(),
            "line 3: period must be a whole number of seconds from 1, not \"0\"");
}

TEST(OtpSecretText, TheEditorSeesCodeCountdownAndTheLineToConceal) {
  const std::string text = std::string("pw\notpauth://totp/Bank:me?secret=") + kRfcSecret + "&digits=8\nnotes";
  const OneTimeCodeView v = ViewOneTimeCode(text, 59);
  ASSERT_TRUE(v.hasSeed);
  EXPECT_FALSE(v.err) << v.err.Message();
  EXPECT_EQ(v.type, OtpType::TOTP);
  EXPECT_EQ(v.code, "94287082");  // RFC 6238's first SHA-1 vector
  EXPECT_EQ(v.secondsLeft, 1);
  EXPECT_EQ(v.period, 30);
  EXPECT_EQ(v.issuer, "Bank");
  EXPECT_EQ(v.account, "me");
  EXPECT_EQ(v.where.line, 1u);
  EXPECT_EQ(text.substr(v.where.begin, v.where.end - v.where.begin).rfind("otpauth://", 0), 0u);
  EXPECT_EQ(ViewOneTimeCode(text, 60).secondsLeft, 30);

  // A broken seed line is still a seed line: concealed, with the reason shown.
  const OneTimeCodeView bad = ViewOneTimeCode("pw\notpauth://totp/x?secret=MZXW6&digits=11", 0);
  EXPECT_TRUE(bad.hasSeed);
  EXPECT_EQ(bad.err.Message(), "line 2: digits must be 6, 7 or 8, not \"11\"");
  EXPECT_TRUE(bad.code.empty());
  EXPECT_EQ(bad.where.line, 1u);

  // HOTP: no code until one is taken; the counter is shown.
  const OneTimeCodeView h = ViewOneTimeCode(std::string("pw\notpauth://hotp/x?secret=") + kRfcSecret + "&counter=3", 0);
  EXPECT_EQ(h.type, OtpType::HOTP);
  EXPECT_TRUE(h.code.empty());
  EXPECT_EQ(h.counter, 3u);

  EXPECT_FALSE(ViewOneTimeCode("pw\nnotes", 0).hasSeed);
}

TEST(OtpSecretText, HotpCodesMoveTheCounterOnAndTouchNothingElse) {
  struct Case {
    std::string uri;       // the seed line as written (counter 1, or none = 0)
    std::string advanced;  // the same line after one code
    std::uint64_t first;
  } cases[] = {
      {std::string("otpauth://hotp/x?secret=") + kRfcSecret + "&counter=1&issuer=A",
       std::string("otpauth://hotp/x?secret=") + kRfcSecret + "&counter=2&issuer=A", 1},
      {std::string("otpauth://hotp/x?COUNTER=1&secret=") + kRfcSecret,
       std::string("otpauth://hotp/x?COUNTER=2&secret=") + kRfcSecret, 1},
      {std::string("otpauth://hotp/x?secret=") + kRfcSecret, std::string("otpauth://hotp/x?secret=") + kRfcSecret + "&counter=1", 0},
      {std::string("otpauth://hotp/x?secret=") + kRfcSecret + "&#frag",
       std::string("otpauth://hotp/x?secret=") + kRfcSecret + "&counter=1#frag", 0},
      // A "?" inside the query is no start of one (found by fuzzing).
      {std::string("otpauth://hotp/x?secret=") + kRfcSecret + "&note=why?",
       std::string("otpauth://hotp/x?secret=") + kRfcSecret + "&note=why?&counter=1", 0},
      {std::string("otpauth://hotp/x?secret=") + kRfcSecret + "&counter=009",
       std::string("otpauth://hotp/x?secret=") + kRfcSecret + "&counter=10", 9},
  };
  for (const Case& c : cases) {
    const std::string text = "pw\r\n  " + c.uri + "  \r\nnotes\n";
    auto step = NextHotpCode(text);
    ASSERT_TRUE(step.ok()) << c.uri << ": " << step.err.Message();
    EXPECT_EQ(step->usedCounter, c.first);
    EXPECT_EQ(step->newText, "pw\r\n  " + c.advanced + "  \r\nnotes\n");
    if (c.first < 4) {
      EXPECT_EQ(step->code, kRfcCodes[c.first]);
    }
    // The next one uses the next counter.
    auto again = NextHotpCode(step->newText);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->usedCounter, c.first + 1);
  }
  EXPECT_EQ(NextHotpCode(std::string("pw\notpauth://totp/x?secret=") + kRfcSecret).err.Message(),
            "the one-time code is time-based (TOTP), not counter-based");
  EXPECT_EQ(NextHotpCode("pw\n").err.Message(), "no one-time code in this secret");
  EXPECT_EQ(NextHotpCode(std::string("pw\notpauth://hotp/x?secret=") + kRfcSecret + "&counter=18446744073709551615")
                .err.Message(),
            "the HOTP counter is at its end");
}

TEST(OtpSecretText, AddingASeedKeepsTheTextAndItsLineEnds) {
  auto seed = ParseOtpAuthUri("otpauth://totp/A:b?secret=MZXW6");
  ASSERT_TRUE(seed.ok());
  const std::string uri = RenderOtpAuthUri(*seed);
  struct Case {
    std::string before, after;
  } cases[] = {
      {"pw", "pw\n" + uri},
      {"pw\nnotes\n", "pw\nnotes\n" + uri + "\n"},
      {"pw\r\nnotes\r\n", "pw\r\nnotes\r\n" + uri + "\r\n"},
      {"", "\n" + uri + "\n"},  // the first line stays the password's, empty
  };
  for (const Case& c : cases) {
    auto r = AddOtpSeed(c.before, *seed, false);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    EXPECT_EQ(*r, c.after);
    auto back = ReadOtpSeed(*r);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->secret, seed->secret);
  }
  // A seed there already is replaced only when asked.
  const std::string held = "pw\ntotp: JBSWY3DPEHPK3PXP\nnotes";
  EXPECT_EQ(AddOtpSeed(held, *seed, false).err.Message(), "this secret already holds a one-time code (line 2)");
  EXPECT_EQ(*AddOtpSeed(held, *seed, true), "pw\n" + uri + "\nnotes");
  // A seed that breaks the rules is not written.
  OtpSeed nine = *seed;
  nine.digits = 9;
  EXPECT_FALSE(AddOtpSeed("pw", nine, false).ok());
}

}  // namespace
