// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"

using namespace keyfern;

namespace {

const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(Logger, QuotesOnlyWhatNeedsIt) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"C:\\dir/file.pq", "C:\\dir/file.pq"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
      {"first\nlevel=ERROR msg=forged", "\"first\\nlevel=ERROR msg=forged\""},
      {"a\tb\rc", "\"a\\tb\\rc\""},
      {std::string("nul\0bell\x07", 9), "\"nul\\x00bell\\a\""},
      {"del\x7f", "\"del\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"sep\xe2\x80\xa8", "\"sep\\u2028\""},
      {"rtl\xe2\x80\xaetxt", "\"rtl\\u202etxt\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::Quote(c.in), c.out) << c.in;
}

TEST(Logger, RecordLayout) {
  EXPECT_EQ(Logger::FormatRecord("2024-01-31T23:59:59.123+01:00", LogLevel::Warn, "Failed to move original file to history",
                                 {{"error", "rename /v/a.pq /v/.trash/a.20240131_235959.pq: no such file or directory"}}),
            "time=2024-01-31T23:59:59.123+01:00 level=WARN msg=\"Failed to move original file to history\" "
            "error=\"rename /v/a.pq /v/.trash/a.20240131_235959.pq: no such file or directory\"");
  EXPECT_EQ(Logger::FormatRecord("T", LogLevel::Error, "FileTree init failed", {{"error", "x"}, {"odd key", "1"}}),
            "time=T level=ERROR msg=\"FileTree init failed\" error=x \"odd key\"=1");
  EXPECT_EQ(Logger::FormatRecord("T", LogLevel::Info, "started", {}), "time=T level=INFO msg=started");
}

TEST(Logger, WritesOneLinePerRecordFromInformationalUp) {
  std::ostringstream out;
  Logger log(&out);
  log.Log(LogLevel::Debug, "hidden");
  log.Log(LogLevel::Info, "shown");
  log.Log(LogLevel::Warn, "Failed to move existing target file to trash", {{"error", "boom"}});
  log.Log(LogLevel::Error, "FileTree init failed", {{"error", "no vault"}});
  const auto got = lines(out.str());
  ASSERT_EQ(got.size(), 3u) << out.str();
  const std::regex line(R"(time=(\S+) level=(INFO|WARN|ERROR) msg=.*)");
  const char* levels[] = {"INFO", "WARN", "ERROR"};
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, line)) << got[i];
    EXPECT_TRUE(std::regex_match(m[1].str(), kTime)) << m[1];
    EXPECT_EQ(m[2].str(), levels[i]);
  }
  EXPECT_NE(got[2].find("msg=\"FileTree init failed\" error=\"no vault\""), std::string::npos) << got[2];
}

TEST(Logger, TimeCarriesTheLocalZoneOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  const struct {
    const char* tz;
    const char* suffix;
  } cases[] = {{"UTC0", "Z"}, {"<+0530>-5:30", "+05:30"}, {"<-03>3", "-03:00"}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    const std::string t = Logger::Now();
    EXPECT_TRUE(std::regex_match(t, kTime)) << t;
    EXPECT_EQ(t.substr(23), c.suffix) << t;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Logger, DefaultInstanceAndHelpers) {
  std::ostringstream out;
  auto previous = Logger::SetDefault(std::make_shared<Logger>(&out));
  LogInfo("one");
  LogWarn("two", {{"error", "e2"}});
  LogError("three", {{"error", "e3"}});
  Logger::SetDefault(previous);
  const auto got = lines(out.str());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find(" level=INFO msg=one"), std::string::npos);
  EXPECT_NE(got[1].find(" level=WARN msg=two error=e2"), std::string::npos);
  EXPECT_NE(got[2].find(" level=ERROR msg=three error=e3"), std::string::npos);
}

TEST(Logger, ConcurrentRecordsNeverInterleave) {
  std::ostringstream out;
  Logger log(&out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Log(LogLevel::Info, "tick", {{"thread", std::to_string(t)}, {"n", std::to_string(i)}});
    });
  }
  for (auto& th : threads) th.join();
  const auto got = lines(out.str());
  ASSERT_EQ(got.size(), 1600u);
  const std::regex line(R"(time=\S+ level=INFO msg=tick thread=\d n=\d+)");
  for (const auto& l : got) ASSERT_TRUE(std::regex_match(l, line)) << l;
}
