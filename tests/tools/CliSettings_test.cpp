// SPDX-License-Identifier: GPL-3.0-or-later
// The quick keyfern-cli reads the window's settings file without QtCore. Whatever QSettings
// writes must read back the same, or be recognised as a form to leave to the full program;
// a wrong value is never acceptable.
#include <gtest/gtest.h>

#include <QSettings>
#include <QStringList>

#include "CliSupport.h"
#include "IniSettings.h"

namespace keyfern::test {
namespace {

using cli::ParseIniGeneral;

TEST(CliSettings, ValuesWrittenByQSettingsReadBackOrDefer) {
  TempDir dir;
  const QString file = QString::fromStdString((dir / "keyfern.conf").string());
  struct Case {
    const char* value;
    bool mustDecode;  // a form the quick program must read itself
  };
  const Case cases[] = {
      {"/home/u/My Vault", true},    {"/home/ü/vault 日本", true}, {"/v/a,b", true},  {"/v/a;b", true},
      {"/v/a=b", true},              {"@home", true},              {"  lead", true},  {"trail ", true},
      {"q\"uote", true},             {"back\\slash", true},       {"tab\tnew\nline", true},
      {"#hash", true},               {"", true},                   {"ctl\x01x", false},
  };
  {
    QSettings s(file, QSettings::IniFormat);
    int i = 0;
    for (const Case& c : cases) s.setValue(QString("k%1").arg(i++), QString::fromUtf8(c.value));
    s.setValue("list", QStringList{"a", "b"});
    s.setValue("bytes", QByteArray("\x01\x02", 2));
    s.setValue("flag", true);
    s.setValue("Other/k0", "elsewhere");
  }
  const auto ini = ParseIniGeneral(ReadText(dir / "keyfern.conf"));
  QSettings back(file, QSettings::IniFormat);
  ASSERT_FALSE(ini.unsure);
  int i = 0;
  for (const Case& c : cases) {
    const std::string key = "k" + std::to_string(i++);
    ASSERT_TRUE(ini.values.count(key)) << key;
    const auto& got = ini.values.at(key);
    if (c.mustDecode) {
      EXPECT_TRUE(got.has_value()) << "'" << c.value << "' should be read without QtCore";
    }
    if (got) {
      EXPECT_EQ(*got, back.value(QString::fromStdString(key)).toString().toStdString()) << key;
    }
  }
  EXPECT_FALSE(ini.values.at("list").has_value());
  EXPECT_FALSE(ini.values.at("bytes").has_value());
  EXPECT_EQ(ini.values.at("flag").value_or("?"), "true");
}

TEST(CliSettings, HandWrittenFormsOutsideThePlainOnesDefer) {
  const struct {
    const char* text;
    bool wholeFileUnsure;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"[General]\nA=plain\n", false, "A", "plain"},
      {"A=before any section\n", false, "A", "before any section"},
      {"[General]\r\nA=crlf\r\n", false, "A", "crlf"},
      {"[Other]\nA=x\n[General]\nB=y\n", false, "A", std::nullopt},  // absent: not in [General]
      {"[General]\nA=one\nA=two\n", false, "A", std::nullopt},        // given twice
      {"[General]\nA=\"unterminated\n", false, "A", std::nullopt},
      {"[General]\nA=@Variant(\\0\\0)\n", false, "A", std::nullopt},
      {"[General]\nA=\\x41\n", false, "A", std::nullopt},
      {"[General]\nA=x, y\n", false, "A", std::nullopt},
      {"[General]\nA=continued \\\n  line\n", true, "A", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto ini = ParseIniGeneral(c.text);
    EXPECT_EQ(ini.unsure, c.wholeFileUnsure) << c.text;
    if (ini.unsure) continue;
    const auto it = ini.values.find(c.key);
    const std::optional<std::string> got = it == ini.values.end() ? std::nullopt : it->second;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

using CliQuick = CliWorld;

// The quick program serves show from a settings file that QSettings wrote, and hands every
// other run to keyfern-cli-full with the same outcome.
TEST_F(CliQuick, ShowStartsWithoutOpenPGPOrQtAndHandsTheRestOver) {
  std::string libs;
  ASSERT_EQ(test::Run("ldd " + Quote(KeyfernCli()), &libs), 0);
  EXPECT_EQ(libs.find("librnp"), std::string::npos) << libs;
  EXPECT_EQ(libs.find("libQt6Core"), std::string::npos) << libs;

  const fs::path odd = dir / "my vault, ü";
  fs::create_directories(odd);
  {
    QSettings s(QString::fromStdString((dir / ".config" / "org.keyfern.Keyfern" / "keyfern.conf").string()),
                QSettings::IniFormat);
    s.setValue("LastDirectoryLoaded", QString::fromStdString(odd.string()));
  }
  vault = odd;
  put("mail/work.pq", "pw-1\nuser: me\n");
  CliRun r = cli("show mail/work --line 2");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "user: me\n");
  r = cli("ls");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("mail/work"), std::string::npos) << r.out;
  r = cli("frobnicate");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("unknown command frobnicate"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace keyfern::test
