// SPDX-License-Identifier: GPL-3.0-or-later
#include "Preferences.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <atomic>
#include <thread>

#include "TestSupport.h"

using keyfern::test::TempDir;
using keyfern::ui::Preferences;

namespace {

struct PrefsFixture : ::testing::Test {
  TempDir dir;
  QString file = QString::fromStdString((dir / "prefs.ini").string());
};

TEST_F(PrefsFixture, ReadsFallBackWhenAbsentOrOfAnotherType) {
  Preferences p(file);
  EXPECT_EQ(p.String("LastDirectoryLoaded"), "");
  EXPECT_EQ(p.String("EncryptionMode", "age"), "age");
  EXPECT_TRUE(p.Bool("GPGEnabled", true));
  EXPECT_EQ(p.Int("pref_trigger", 7), 7);

  p.SetString("Word", "abc");
  EXPECT_EQ(p.Int("Word", 3), 3);
  EXPECT_TRUE(p.Bool("Word", true));
  EXPECT_FALSE(p.Bool("Word", false));
}

TEST_F(PrefsFixture, ValuesSurviveANewStoreOnTheSameFile) {
  {
    Preferences p(file);
    p.SetString("GnuPGPath", "/home/u/.gnupg with space");
    p.SetBool("GPGEnabled", false);
    p.SetInt("pref_trigger", 41);
    p.SetString("Empty", "");
  }
  Preferences q(file);
  EXPECT_EQ(q.String("GnuPGPath"), "/home/u/.gnupg with space");
  EXPECT_FALSE(q.Bool("GPGEnabled", true));
  EXPECT_EQ(q.Int("pref_trigger"), 41);
  EXPECT_TRUE(q.Contains("Empty"));
  EXPECT_EQ(q.String("Empty", "fallback"), "");
  // Another reader of the same file (a fresh QSettings) sees the writes at once.
  QSettings raw(file, QSettings::IniFormat);
  EXPECT_EQ(raw.value("pref_trigger").toInt(), 41);
}

TEST_F(PrefsFixture, ListenersRunOnlyWhenAStoredValueChanges) {
  Preferences p(file);
  int calls = 0;
  p.AddChangeListener([&] { ++calls; });

  struct Step {
    const char* what;
    std::function<void()> write;
    int expectedCalls;
  };
  const std::vector<Step> steps = {
      {"new string", [&] { p.SetString("AppTheme", "Dark"); }, 1},
      {"same string", [&] { p.SetString("AppTheme", "Dark"); }, 1},
      {"other string", [&] { p.SetString("AppTheme", "Light"); }, 2},
      {"absent to empty string", [&] { p.SetString("LastDirectoryLoaded", ""); }, 3},
      {"empty again", [&] { p.SetString("LastDirectoryLoaded", ""); }, 3},
      {"new bool", [&] { p.SetBool("GPGEnabled", true); }, 4},
      {"same bool", [&] { p.SetBool("GPGEnabled", true); }, 4},
      {"flipped bool", [&] { p.SetBool("GPGEnabled", false); }, 5},
      {"counter", [&] { p.SetInt("pref_trigger", 1); }, 6},
      {"counter + 1", [&] { p.SetInt("pref_trigger", p.Int("pref_trigger") + 1); }, 7},
      {"same counter", [&] { p.SetInt("pref_trigger", 2); }, 7},
      {"remove", [&] { p.Remove("AppTheme"); }, 8},
      {"remove absent", [&] { p.Remove("AppTheme"); }, 8},
  };
  for (const Step& s : steps) {
    s.write();
    EXPECT_EQ(calls, s.expectedCalls) << s.what;
  }
}

TEST_F(PrefsFixture, SameValueWrittenByAnotherStoreIsNoChange) {
  Preferences(file).SetBool("GPGEnabled", false);
  Preferences p(file);
  int calls = 0;
  p.AddChangeListener([&] { ++calls; });
  p.SetBool("GPGEnabled", false);  // read back from the file as text "false"
  EXPECT_EQ(calls, 0);
}

TEST_F(PrefsFixture, ListenerRunsOnTheWritingThreadAndCanBeRemoved) {
  Preferences p(file);
  std::atomic<int> calls{0};
  std::thread::id seen;
  const int id = p.AddChangeListener([&] {
    seen = std::this_thread::get_id();
    ++calls;
  });
  std::thread::id writer;
  std::thread t([&] {
    writer = std::this_thread::get_id();
    p.SetString("LastDirectoryLoaded", "/vault");
  });
  t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, writer);

  p.RemoveChangeListener(id);
  p.SetString("LastDirectoryLoaded", "/other");
  EXPECT_EQ(calls, 1);
}

TEST_F(PrefsFixture, ListenerMayUseTheStoreItself) {
  Preferences p(file);
  QString seen;
  p.AddChangeListener([&] { seen = p.String("EncryptionMode"); });
  p.SetString("EncryptionMode", "gpg");
  EXPECT_EQ(seen, "gpg");
}

TEST_F(PrefsFixture, ConcurrentWritersLoseNothing) {
  Preferences p(file);
  std::atomic<int> calls{0};
  p.AddChangeListener([&] { ++calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 20; ++i) p.SetInt(QString("k%1").arg(t), i + 1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 80);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(p.Int(QString("k%1").arg(t)), 20);
}

}  // namespace
