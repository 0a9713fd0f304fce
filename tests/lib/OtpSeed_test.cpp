// SPDX-License-Identifier: GPL-3.0-or-later
// Seeds as secrets write them: otpauth:// URIs and "totp:" lines, base32, the faults each
// is refused for, and the canonical URI that parses back to the same seed.
#include <gtest/gtest.h>

#include "lib/Base32.h"
#include "lib/OtpSeed.h"

using namespace keyfern;

namespace {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Base32, Rfc4648VectorsInEveryAcceptedSpelling) {
  // RFC 4648, section 10.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},          {"f", "MY======"},     {"fo", "MZXQ===="},           {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& [plain, encoded] : vectors) {
    const std::string bare = encoded.substr(0, encoded.find('='));
    EXPECT_EQ(Base32Encode(bytes(plain)), bare);
    std::string lower = bare;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string spaced;
    for (std::size_t i = 0; i < bare.size(); ++i) spaced += (i && i % 4 == 0 ? " " : "") + bare.substr(i, 1);
    for (const std::string& form : {encoded, bare, lower, spaced, "\t" + lower + " "}) {
      auto r = Base32Decode(form);
      ASSERT_TRUE(r.ok()) << form << ": " << r.err.Message();
      EXPECT_EQ(*r, bytes(plain)) << form;
    }
  }
  // Every byte value survives.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*Base32Decode(Base32Encode(all)), all);
}

TEST(Base32, RefusesWhatNoEncoderWrites) {
  const std::pair<std::string, std::string> bad[] = {
      {"MZXW1", "character 5 is not one of A-Z and 2-7"},
      {"MZ-XW", "character 3 is not one of A-Z and 2-7"},
      {"MZ=XW", "padding (\"=\") before the end"},
      {"M", "its length does not make whole bytes"},
      {"MZX", "its length does not make whole bytes"},
      {"MZXW6Y", "its length does not make whole bytes"},
  };
  for (const auto& [text, message] : bad) {
    auto r = Base32Decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.err.Message().find(message), std::string::npos) << text << ": " << r.err.Message();
  }
}

struct Parsed {
  std::string line;
  OtpType type;
  std::string issuer, account;
  Bytes secret;
  OtpAlgorithm algorithm;
  int digits;
  std::int64_t period;
  std::uint64_t counter;
  bool steam;
};

const Bytes kHello = {'H', 'e', 'l', 'l', 'o', '!', 0xde, 0xad, 0xbe, 0xef};  // JBSWY3DPEHPK3PXP

TEST(OtpSeed, ParsesUrisAndTotpLines) {
  using A = OtpAlgorithm;
  const Parsed cases[] = {
      // The key URI format's own example.
      {"otpauth://totp/Example:alice@google.com?secret=JBSWY3DPEHPK3PXP&issuer=Example", OtpType::TOTP, "Example",
       "alice@google.com", kHello, A::SHA1, 6, 30, 0, false},
      // Encoded colon and blanks, lower-case grouped secret, every parameter.
      {"otpauth://hotp/Big%20Bank%3A%20bob?secret=jbsw%20y3dp%20ehpk%203pxp&counter=42&digits=8&algorithm=sha512",
       OtpType::HOTP, "Big Bank", "bob", kHello, A::SHA512, 8, 30, 42, false},
      // Padding, unknown parameters ignored, the issuer parameter over the label's.
      {"  otpauth://totp/Old:me?secret=MZXW6===&period=60&algorithm=SHA256&digits=7&image=https%3A%2F%2Fx&issuer=New ",
       OtpType::TOTP, "New", "me", bytes("foo"), A::SHA256, 7, 60, 0, false},
      // Steam by encoder, or by issuer; its five characters whatever digits says.
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&encoder=steam&digits=5", OtpType::TOTP, "", "x", kHello, A::SHA1, 5,
       30, 0, true},
      {"OTPAUTH://TOTP/Steam:gamer?secret=JBSWY3DPEHPK3PXP", OtpType::TOTP, "Steam", "gamer", kHello, A::SHA1, 5, 30,
       0, true},
      // No label, a fragment, a plus sign kept as it is.
      {"otpauth://totp?secret=JBSWY3DPEHPK3PXP#frag", OtpType::TOTP, "", "", kHello, A::SHA1, 6, 30, 0, false},
      {"otpauth://totp/A+B:c?secret=JBSWY3DPEHPK3PXP", OtpType::TOTP, "A+B", "c", kHello, A::SHA1, 6, 30, 0, false},
      {"otpauth://hotp/c?secret=JBSWY3DPEHPK3PXP&counter=18446744073709551615", OtpType::HOTP, "", "c", kHello, A::SHA1,
       6, 30, 18446744073709551615ULL, false},
      // Colons inside the names are encoded; the separator is a literal or an encoded colon.
      {"otpauth://totp/Iss%3Aone:acc%3Atwo?secret=JBSWY3DPEHPK3PXP", OtpType::TOTP, "Iss:one", "acc:two", kHello, A::SHA1,
       6, 30, 0, false},
      {"otpauth://totp/:a%3Ab?secret=JBSWY3DPEHPK3PXP", OtpType::TOTP, "", "a:b", kHello, A::SHA1, 6, 30, 0, false},
      // A "totp:" line: the defaults.
      {"totp: JBSW Y3DP EHPK 3PXP", OtpType::TOTP, "", "", kHello, A::SHA1, 6, 30, 0, false},
      {"TOTP:jbswy3dpehpk3pxp\r", OtpType::TOTP, "", "", kHello, A::SHA1, 6, 30, 0, false},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = ParseOtpSeedLine(c.line);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    EXPECT_TRUE(IsOtpSeedLine(c.line));
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->issuer, c.issuer);
    EXPECT_EQ(r->account, c.account);
    EXPECT_EQ(r->secret, c.secret);
    EXPECT_EQ(r->algorithm, c.algorithm);
    EXPECT_EQ(r->digits, c.digits);
    EXPECT_EQ(r->period, c.period);
    EXPECT_EQ(r->counter, c.counter);
    EXPECT_EQ(r->steam, c.steam);

    // The canonical URI parses back to the same seed.
    const std::string uri = RenderOtpAuthUri(*r);
    auto back = ParseOtpAuthUri(uri);
    ASSERT_TRUE(back.ok()) << uri << ": " << back.err.Message();
    EXPECT_EQ(back->type, r->type);
    EXPECT_EQ(back->issuer, r->issuer);
    EXPECT_EQ(back->account, r->account);
    EXPECT_EQ(back->secret, r->secret);
    EXPECT_EQ(back->algorithm, r->algorithm);
    EXPECT_EQ(back->digits, r->digits);
    EXPECT_EQ(back->steam, r->steam);
    if (r->type == OtpType::TOTP) {
      EXPECT_EQ(back->period, r->period);
    } else {
      EXPECT_EQ(back->counter, r->counter);
    }
  }
}

TEST(OtpSeed, CanonicalUriSpellsEveryParameter) {
  auto google = ParseOtpAuthUri("otpauth://totp/Example:alice@google.com?secret=JBSWY3DPEHPK3PXP&issuer=Example");
  ASSERT_TRUE(google.ok());
  EXPECT_EQ(RenderOtpAuthUri(*google),
            "otpauth://totp/Example:alice@google.com?secret=JBSWY3DPEHPK3PXP&issuer=Example&algorithm=SHA1&digits=6"
            "&period=30");
  OtpSeed s;
  s.type = OtpType::HOTP;
  s.issuer = "ACME Co";
  s.account = "a:b c/d?&";
  s.secret = bytes("foo");
  s.algorithm = OtpAlgorithm::SHA256;
  s.digits = 8;
  s.counter = 7;
  EXPECT_EQ(RenderOtpAuthUri(s),
            "otpauth://hotp/ACME%20Co:a%3Ab%20c%2Fd%3F%26?secret=MZXW6&issuer=ACME%20Co&algorithm=SHA256&digits=8"
            "&counter=7");
  s.type = OtpType::TOTP;
  s.issuer = "";
  s.account = "";
  s.steam = true;
  EXPECT_EQ(RenderOtpAuthUri(s), "otpauth://totp/?secret=MZXW6&algorithm=SHA256&digits=5&period=30&encoder=steam");
  s.account = "a:b";
  s.steam = false;
  EXPECT_EQ(RenderOtpAuthUri(s), "otpauth://totp/:a%3Ab?secret=MZXW6&algorithm=SHA256&digits=8&period=30");
}

TEST(OtpSeed, BadSeedsAreRefusedWithTheirReason) {
  const std::pair<std::string, std::string> bad[] = {
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PX1", "the secret is not valid base32 (character 16 is not one of A-Z and 2-7)"},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3P", "the secret is not valid base32 (its length does not make whole bytes"},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=0", "digits must be 6, 7 or 8, not \"0\""},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=11", "digits must be 6, 7 or 8, not \"11\""},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=5", "digits must be 6, 7 or 8, not \"5\""},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=six", "digits must be 6, 7 or 8, not \"six\""},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=0", "period must be a whole number of seconds from 1, not \"0\""},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=-30", "period must be a whole number of seconds from 1, not \"-30\""},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=99999999999", "period must be a whole number of seconds from 1"},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=MD5", "unknown algorithm \"MD5\" (SHA1, SHA256 or SHA512)"},
      {"otpauth://totp/x?issuer=Example", "the URI holds no secret (no secret= parameter)"},
      {"otpauth://totp/x", "the URI holds no secret (no secret= parameter)"},
      {"otpauth://totp/x?secret=&issuer=Example", "the URI holds no secret (secret= is empty)"},
      {"otpauth://totp/x?secret=%20%20", "the secret is empty"},
      {"otpauth://motp/x?secret=JBSWY3DPEHPK3PXP", "unknown one-time code type \"motp\" (totp or hotp)"},
      {"otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP&counter=-1", "counter must be a whole number from 0, not \"-1\""},
      {"otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP&counter=18446744073709551616", "counter must be a whole number from 0"},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&encoder=rot13", "unknown encoder \"rot13\" (only steam is known)"},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&secret=MZXW6", "the URI gives secret twice"},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=6&digits=8", "the URI gives digits twice"},
      {"otpauth://totp/a%zzb?secret=JBSWY3DPEHPK3PXP", "bad percent-encoding in the label"},
      {"otpauth://totp/x?secret=JBSWY3DPEHPK3PXP%2", "bad percent-encoding in the secret parameter"},
      {"https://example.com/?secret=JBSWY3DPEHPK3PXP", "not an otpauth:// URI"},
      {"totp: hello!", "the secret is not valid base32 (character 6 is not one of A-Z and 2-7)"},
      {"totp:   ", "the totp: line holds no secret"},
  };
  for (const auto& [line, message] : bad) {
    auto r = ParseOtpSeedLine(line);
    ASSERT_FALSE(r.ok()) << line;
    EXPECT_NE(r.err.Message().find(message), std::string::npos) << line << "\n  gave: " << r.err.Message();
    // The secret's text never appears in a message.
    EXPECT_EQ(r.err.Message().find("JBSWY3DP"), std::string::npos) << r.err.Message();
  }
}

TEST(OtpSeed, SeedsTypedByHandAndFromQrCodes) {
  auto s = NewOtpSeed(OtpType::TOTP, " jbsw y3dp ehpk 3pxp ", OtpAlgorithm::SHA512, 8, 60);
  ASSERT_TRUE(s.ok()) << s.err.Message();
  EXPECT_EQ(s->secret, kHello);
  EXPECT_EQ(s->digits, 8);
  EXPECT_EQ(s->period, 60);
  EXPECT_EQ(NewOtpSeed(OtpType::TOTP, "JBSWY3DPEHPK3PXP", OtpAlgorithm::SHA1, 0).err.Message(), "digits must be 6, 7 or 8, not 0");
  EXPECT_EQ(NewOtpSeed(OtpType::TOTP, "JBSWY3DPEHPK3PXP", OtpAlgorithm::SHA1, 11).err.Message(), "digits must be 6, 7 or 8, not 11");
  EXPECT_EQ(NewOtpSeed(OtpType::TOTP, "JBSWY3DPEHPK3PXP", OtpAlgorithm::SHA1, 6, 0).err.Message(),
            "period must be a whole number of seconds from 1, not 0");
  EXPECT_EQ(NewOtpSeed(OtpType::TOTP, "").err.Message(), "the secret is empty");
  EXPECT_FALSE(ParseOtpAlgorithm("SHA3").ok());
  EXPECT_EQ(*ParseOtpAlgorithm("sha-256"), OtpAlgorithm::SHA256);

  EXPECT_TRUE(OtpSeedFromQrText("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP").ok());
  EXPECT_EQ(OtpSeedFromQrText("https://example.com").err.Message(), "the QR code holds no otpauth:// URI");
  EXPECT_NE(OtpSeedFromQrText("otpauth-migration://offline?data=abc").err.Message().find("export"), std::string::npos);
  EXPECT_EQ(OtpSeedFromQrText("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=11").err.Message(),
            "the QR code's URI: digits must be 6, 7 or 8, not \"11\"");
}

}  // namespace
