// SPDX-License-Identifier: GPL-3.0-or-later
// keyfern-cli otp as a user runs it: seeds added from URIs, base32 secrets and QR pictures,
// codes compared with oathtool, HOTP counters saved (with a trash copy) before the code is
// given, the seed shown as a URI or a QR code that zbarimg reads, and bad input refused
// with its reason and nothing saved.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "CliSupport.h"
#include "lib/GPGProvider.h"

using namespace keyfern;
using namespace keyfern::test;

namespace {

struct CliOtp : CliWorld {
  void SetUp() override {
    CliWorld::SetUp();
    ASSERT_TRUE(HaveTool("oathtool")) << "peer tool missing: oathtool";
    ASSERT_TRUE(HaveTool("qrencode")) << "peer tool missing: qrencode";
    ASSERT_TRUE(HaveTool("zbarimg")) << "peer tool missing: zbarimg (Debian package zbar-tools)";
    ASSERT_TRUE(HaveTool("convert")) << "peer tool missing: convert (Debian package imagemagick)";
  }
  std::string oath(const std::string& args) {
    std::string out;
    EXPECT_EQ(test::Run("oathtool " + args, &out), 0) << args;
    return out.substr(0, out.find('\n'));
  }
  // Runs `otp PATH` and checks its code against oathtool's at the seconds around the run.
  void expectTotp(const std::string& path, const std::string& oathArgs) {
    const std::time_t before = std::time(nullptr);
    auto r = cli("otp " + path);
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    const std::string code = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(r.out.back(), '\n');
    const std::string a = oath(oathArgs + " --now=@" + std::to_string(before));
    const std::string b = oath(oathArgs + " --now=@" + std::to_string(after));
    EXPECT_TRUE(code == a || code == b) << code << " is neither " << a << " nor " << b;
  }
};

const std::string kUri = "otpauth://totp/GitHub:me%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=GitHub";
const std::string kCanonical =
    "otpauth://totp/GitHub:me@example.com?secret=JBSWY3DPEHPK3PXP&issuer=GitHub&algorithm=SHA1&digits=6&period=30";

TEST_F(CliOtp, AddedFromAUriTheCodeMatchesOathtool) {
  put("web/github.pq", "pw\nuser: me\n");
  auto r = cli("otp add web/github " + Quote(kUri));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Saved as every save: the text keeps its lines, the seed below, the old version trashed.
  EXPECT_EQ(decrypt("web/github.pq"), "pw\nuser: me\n" + kCanonical + "\n");
  EXPECT_EQ(trashItems(), 1u);
  expectTotp("web/github", "--totp -b JBSWY3DPEHPK3PXP");
  EXPECT_EQ(cli("show web/github --line 1").out, "pw\n");  // the password stays the first line

  auto uri = cli("otp uri web/github");
  ASSERT_EQ(uri.code, 0) << uri.err;
  EXPECT_EQ(uri.out, kCanonical + "\n");

  // On a terminal the code comes with the seconds it has left.
  std::string tty;
  ASSERT_EQ(test::Run("script -qec " + Quote(KeyfernCli() + " otp web/github") + " /dev/null", &tty), 0);
  EXPECT_TRUE(std::regex_search(tty, std::regex("^[0-9]{6}  \\(([1-9]|[12][0-9]|30) s left\\)\r?\n$"))) << tty;
}

TEST_F(CliOtp, SecretsTypedOrPipedWithTheirParameters) {
  put("a.pq", "pw-a");
  put("b.pq", "pw-b\n");
  put("c.pq", "");
  // A base32 secret as apps show it, with every parameter.
  auto r = cli("otp add a --secret 'jbsw y3dp ehpk 3pxp' --digits 8 --period 60 --algorithm SHA256");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(cli("otp uri a").out, "otpauth://totp/a?secret=JBSWY3DPEHPK3PXP&algorithm=SHA256&digits=8&period=60\n");
  expectTotp("a", "--totp=sha256 -d 8 -s 60s -b JBSWY3DPEHPK3PXP");
  // From standard input, which keeps the seed off the command line: a URI, or a secret.
  ASSERT_EQ(cli("otp add b", "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&algorithm=SHA512&digits=7\n").code, 0);
  expectTotp("b", "--totp=sha512 -d 7 3132333435363738393031323334353637383930");
  EXPECT_EQ(decrypt("b.pq").substr(0, 5), "pw-b\n");
  ASSERT_EQ(cli("otp add c --secret - --period 15", "MZXW6YTBOI\n").code, 0);
  EXPECT_EQ(decrypt("c.pq"), "\notpauth://totp/c?secret=MZXW6YTBOI&algorithm=SHA1&digits=6&period=15\n");
  expectTotp("c", "--totp -s 15s 666f6f626172");
  // A "totp:" line names no account: the URI takes the secret's name, for the phone's list.
  put("mail/work.pq", "pw\ntotp: MZXW6YTBOI\n");
  EXPECT_EQ(cli("otp uri mail/work").out, "otpauth://totp/work?secret=MZXW6YTBOI&algorithm=SHA1&digits=6&period=30\n");
}

TEST_F(CliOtp, HotpCountersAreSavedBeforeTheCodeIsGiven) {
  put("bank.pq", "pw\n");
  ASSERT_EQ(cli("otp add bank --secret GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ --counter 5").code, 0);
  std::size_t trashed = trashItems();
  for (int counter = 5; counter < 8; ++counter) {
    auto r = cli("otp bank");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, oath("--hotp -c " + std::to_string(counter) + " 3132333435363738393031323334353637383930") + "\n");
    EXPECT_NE(decrypt("bank.pq").find("&counter=" + std::to_string(counter + 1)), std::string::npos);
    EXPECT_EQ(trashItems(), ++trashed);  // each code is a save, with its trash copy
  }
  // A URI's counter is the next one used.
  put("token.pq", "pw\nnotes\notpauth://hotp/T?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&counter=0&digits=8\nmore\n");
  EXPECT_EQ(cli("otp token").out, oath("--hotp -d 8 -c 0 3132333435363738393031323334353637383930") + "\n");
  EXPECT_EQ(decrypt("token.pq"),
            "pw\nnotes\notpauth://hotp/T?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&counter=1&digits=8\nmore\n");
}

TEST_F(CliOtp, LegacySecretsKeepTheirFormat) {
  auto rings = CopyKeyrings(dir, "plain");
  settings({{"LastDirectoryLoaded", vault.string()}, {"AgeIdentityPath", identity.string()}, {"GnuPGPath", rings.string()}});
  auto gp = NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string());
  ASSERT_TRUE(gp.ok());
  ASSERT_FALSE((*gp)->WriteEncryptedTextToFilePath(
      (vault / "old.gpg").string(), "pw\notpauth://hotp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&counter=2\n", {}));
  auto r = cli("otp old");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, oath("--hotp -c 2 3132333435363738393031323334353637383930") + "\n");
  auto text = (*gp)->ReadEncryptedTextFromFile((vault / "old.gpg").string(), "");
  ASSERT_TRUE(text.ok()) << text.err.Message();
  EXPECT_EQ(*text, "pw\notpauth://hotp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&counter=3\n");
  EXPECT_FALSE(fs::exists(vault / "old.pq"));
}

TEST_F(CliOtp, QrCodesInAndOut) {
  put("site.pq", "pw\n");
  const std::string uri = "otpauth://totp/Site:me?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Site&digits=8";
  ASSERT_EQ(test::Run("qrencode -s 4 -o " + Quote((dir / "code.png").string()) + " " + Quote(uri)), 0);
  ASSERT_EQ(test::Run("convert " + Quote((dir / "code.png").string()) + " -quality 80 " + Quote((dir / "code.jpg").string())), 0);
  auto r = cli("otp add site --qr " + Quote((dir / "code.png").string()));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string canonical =
      "otpauth://totp/Site:me?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Site&algorithm=SHA1&digits=8&period=30";
  EXPECT_EQ(cli("otp uri site").out, canonical + "\n");
  expectTotp("site", "--totp -d 8 3132333435363738393031323334353637383930");
  // A JPEG replaces it when asked.
  EXPECT_EQ(cli("otp add site --qr " + Quote((dir / "code.jpg").string())).code, 3);
  ASSERT_EQ(cli("otp add site --force --qr " + Quote((dir / "code.jpg").string())).code, 0);
  EXPECT_EQ(decrypt("site.pq"), "pw\n" + canonical + "\n");

  // The QR code drawn for the terminal is one zbarimg reads: each character two modules.
  auto qr = cli("otp uri site --qr");
  ASSERT_EQ(qr.code, 0) << qr.err;
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (start < qr.out.size()) {
    const std::size_t nl = qr.out.find('\n', start);
    const std::string line = qr.out.substr(start, nl - start);
    start = nl + 1;
    std::string top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      const bool blank = line[i] == ' ';
      const std::string ch = blank ? " " : line.substr(i, 3);
      top += (ch == "\u2580" || ch == "\u2588") ? '\0' : '\xff';
      bottom += (ch == "\u2584" || ch == "\u2588") ? '\0' : '\xff';
      i += blank ? 1 : 3;
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  std::string pgm = "P5\n" + std::to_string(rows[0].size() * 4) + " " + std::to_string(rows.size() * 4) + "\n255\n";
  for (const std::string& row : rows)
    for (int k = 0; k < 4; ++k)
      for (char px : row) pgm += std::string(4, px);
  WriteFile(dir / "drawn.pgm", pgm);
  std::string read;
  ASSERT_EQ(test::Run("zbarimg --nodbus --raw -q " + Quote((dir / "drawn.pgm").string()), &read), 0);
  EXPECT_EQ(read, canonical + "\n");
}

TEST_F(CliOtp, BadInputIsRefusedWithItsReasonAndNothingSaved) {
  put("a.pq", "pw\nnotes\n");
  put("held.pq", "pw\ntotp: JBSWY3DPEHPK3PXP\n");
  ASSERT_EQ(test::Run("convert -size 100x100 xc:white " + Quote((dir / "blank.png").string())), 0);
  ASSERT_EQ(test::Run("qrencode -o " + Quote((dir / "hello.png").string()) + " https://example.com/"), 0);
  const std::string blank = Quote((dir / "blank.png").string()), hello = Quote((dir / "hello.png").string());
  struct Case {
    std::string args, input;
    int code;
    std::string message;
  } cases[] = {
      {"otp add a 'otpauth://totp/x?secret=JBSWY3DPEHPK3PX1'", "", 3, "the secret is not valid base32"},
      {"otp add a 'otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=0'", "", 3, "digits must be 6, 7 or 8, not \"0\""},
      {"otp add a 'otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=11'", "", 3, "digits must be 6, 7 or 8, not \"11\""},
      {"otp add a 'otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=0'", "", 3, "period must be a whole number of seconds from 1"},
      {"otp add a 'otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=MD5'", "", 3, "unknown algorithm \"MD5\""},
      {"otp add a 'otpauth://totp/x?issuer=Example'", "", 3, "the URI holds no secret"},
      {"otp add a https://example.com/", "", 3, "not an otpauth:// URI"},
      {"otp add a", "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=11\n", 3, "digits must be 6, 7 or 8"},
      {"otp add a", "\n", 3, "the secret is empty"},
      {"otp add a", "https://example.com/\n", 3, "not an otpauth:// URI"},
      {"otp add a --secret JBSWY3DPEHPK3PXP --digits 11", "", 3, "digits must be 6, 7 or 8, not 11"},
      {"otp add a --secret JBSWY3DPEHPK3PXP --period 0", "", 3, "period must be a whole number of seconds from 1, not 0"},
      {"otp add a --secret JBSWY3DPEHPK3PXP --algorithm SHA3", "", 3, "unknown algorithm \"SHA3\""},
      {"otp add a --secret 'not base32!'", "", 3, "the secret is not valid base32"},
      {"otp add a --qr " + blank, "", 3, "no QR code found in the picture"},
      {"otp add a --qr " + hello, "", 3, "the QR code holds no otpauth:// URI"},
      {"otp add a --qr " + Quote((dir / "missing.png").string()), "", 3, "no such file or directory"},
      {"otp add held --secret MZXW6", "", 3, "already holds a one-time code (line 2)"},
      {"otp add nothing --secret MZXW6", "", 3, "no such secret"},
      {"otp add a --secret MZXW6 --qr " + blank, "", 2, "give one of a URI, --secret and --qr"},
      {"otp add a 'otpauth://totp/x?secret=MZXW6' --digits 8", "", 2, "go with a base32 secret"},
      {"otp add a --secret MZXW6 --digits eight", "", 2, "--digits needs a number"},
      {"otp a", "", 3, "no one-time code in this secret"},
      {"otp uri a", "", 3, "no one-time code in this secret"},
      {"otp nothing", "", 3, "no such secret"},
  };
  const auto before = snapshot();
  for (const Case& c : cases) {
    auto r = cli(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(snapshot(), before) << c.args;
  }
  // A seed line that is there but broken says which line and why.
  put("broken.pq", "pw\notpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=0\n");
  auto r = cli("otp broken");
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("broken.pq: line 2: period must be"), std::string::npos) << r.err;
}

TEST_F(CliOtp, HelpAndBashCompletionKnowOtp) {
  const std::string help = cli("--help").out;
  for (const char* word : {"otp PATH [--clip]", "otp add PATH [URI | --secret BASE32", "--qr IMAGE", "otp uri PATH [--qr]"})
    EXPECT_NE(help.find(word), std::string::npos) << word;

  put("bank.pq", "b");
  const fs::path script = SourceDir() / "tools" / "keyfern-cli" / "completions" / "keyfern-cli.bash";
  const std::string prelude =
      "_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; "
      "words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; }; _filedir() { :; }; compopt() { :; }; "
      "PATH=" + Quote(BinaryDir().string()) + ":$PATH; source " + Quote(script.string()) + "; ";
  auto complete = [&](const std::string& line) {
    std::string out;
    test::Run("bash -c " + Quote(prelude + "COMP_WORDS=(" + line + "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); "
                        "_keyfern_cli; printf '%s\\n' \"${COMPREPLY[@]}\""),
        &out);
    return out;
  };
  EXPECT_EQ(complete("keyfern-cli ot"), "otp\n");
  EXPECT_EQ(complete("keyfern-cli otp ''"), "add \nuri \nbank.pq \n");
  EXPECT_EQ(complete("keyfern-cli otp add ''"), "bank.pq \n");
  EXPECT_EQ(complete("keyfern-cli otp add bank --al"), "--algorithm\n");
  EXPECT_EQ(complete("keyfern-cli otp add bank --algorithm ''"), "SHA1\nSHA256\nSHA512\n");
  EXPECT_EQ(complete("keyfern-cli otp uri bank --"), "--qr\n--vault\n--identity\n--gnupg\n--passphrase-fd\n--help\n--version\n");
  EXPECT_EQ(complete("keyfern-cli otp bank --c"), "--clip\n");
}

}  // namespace
