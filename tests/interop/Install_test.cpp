// Installing into a temporary prefix puts the programs, the desktop entry and the icon
// where a desktop finds them, and the entry passes desktop-file-validate.
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"

namespace fs = std::filesystem;
using keyfern::test::BinaryDir;
using keyfern::test::TempDir;

TEST(Install, PrefixHoldsProgramsDesktopEntryAndIcon) {
  ASSERT_TRUE(keyfern::test::HaveTool("desktop-file-validate")) << "desktop-file-validate is required";
  TempDir prefix;
  std::string out;
  ASSERT_EQ(keyfern::test::Run("cmake --install '" + BinaryDir().string() + "' --prefix '" + prefix.str() + "' 2>&1", &out), 0) << out;

  for (const char* exe : {"bin/keyfern", "bin/keyfern-age", "bin/keyfern-cli"}) {
    const fs::path p = prefix / exe;
    ASSERT_TRUE(fs::exists(p)) << exe;
    EXPECT_NE(fs::status(p).permissions() & fs::perms::owner_exec, fs::perms::none) << exe;
  }
  const fs::path desktop = prefix / "share/applications/keyfern.desktop";
  ASSERT_TRUE(fs::exists(desktop));
  EXPECT_EQ(keyfern::test::Run("desktop-file-validate --no-hints '" + desktop.string() + "' 2>&1", &out), 0) << out;
  EXPECT_TRUE(out.empty()) << out;
  const std::string entry = keyfern::test::ReadText(desktop);
  EXPECT_NE(entry.find("Categories=Utility;Security;"), std::string::npos);
  EXPECT_NE(entry.find("Icon=keyfern"), std::string::npos);
  EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor/512x512/apps/keyfern.png"));
  EXPECT_TRUE(fs::exists(prefix / "share/bash-completion/completions/keyfern-cli"));
  EXPECT_TRUE(fs::exists(prefix / "share/zsh/vendor-completions/_keyfern-cli"));
  EXPECT_TRUE(fs::exists(prefix / "libexec/keyfern/keyfern-clipboard"));
}
