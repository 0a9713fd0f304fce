// SPDX-License-Identifier: GPL-3.0-or-later
// Installing into a temporary prefix puts the programs, the desktop entry, the icon and the
// manual pages where a desktop and man find them; the entry passes desktop-file-validate and
// each manual page carries every option and the version its program prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "TestSupport.h"

namespace fs = std::filesystem;
using keyfern::test::BinaryDir;
using keyfern::test::TempDir;

namespace {

// The whole tree installed once for every test in this file.
class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir;
    std::string out;
    installStatus_ = keyfern::test::Run("cmake --install '" + BinaryDir().string() + "' --prefix '" + prefix_->str() + "' 2>&1", &out);
    installOutput_ = out;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(installStatus_, 0) << installOutput_; }
  static fs::path Prefix() { return prefix_->path(); }

  static inline TempDir* prefix_ = nullptr;
  static inline int installStatus_ = -1;
  static inline std::string installOutput_;
};

// The text of a gzip-compressed roff page with the escapes of "-" undone.
std::string manText(const fs::path& page) {
  std::string text;
  EXPECT_EQ(keyfern::test::Run("gzip -dc '" + page.string() + "'", &text), 0) << page;
  return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

TEST_F(Install, PrefixHoldsProgramsDesktopEntryAndIcon) {
  ASSERT_TRUE(keyfern::test::HaveTool("desktop-file-validate")) << "desktop-file-validate is required";
  std::string out;
  for (const char* exe : {"bin/keyfern", "bin/keyfern-age", "bin/keyfern-cli", "libexec/keyfern/keyfern-cli-full",
                          "libexec/keyfern/keyfern-clipboard"}) {
    const fs::path p = Prefix() / exe;
    ASSERT_TRUE(fs::exists(p)) << exe;
    EXPECT_NE(fs::status(p).permissions() & fs::perms::owner_exec, fs::perms::none) << exe;
  }
  // The entry is named by the application identifier, which the window announces as its
  // desktop file name; the metadata carries the same identifier and launches that entry.
  const fs::path desktop = Prefix() / "share/applications/org.keyfern.Keyfern.desktop";
  ASSERT_TRUE(fs::exists(desktop));
  EXPECT_EQ(keyfern::test::Run("desktop-file-validate --no-hints '" + desktop.string() + "' 2>&1", &out), 0) << out;
  EXPECT_TRUE(out.empty()) << out;
  const std::string entry = keyfern::test::ReadText(desktop);
  EXPECT_NE(entry.find("Categories=Utility;Security;"), std::string::npos);
  EXPECT_NE(entry.find("\nIcon=org.keyfern.Keyfern\n"), std::string::npos);
  EXPECT_NE(entry.find("\nStartupWMClass=keyfern\n"), std::string::npos);

  ASSERT_TRUE(keyfern::test::HaveTool("appstreamcli")) << "appstreamcli is required (package appstream)";
  const fs::path metainfo = Prefix() / "share/metainfo/org.keyfern.Keyfern.metainfo.xml";
  EXPECT_EQ(keyfern::test::Run("appstreamcli validate --no-net '" + metainfo.string() + "' 2>&1", &out), 0) << out;
  const std::string meta = keyfern::test::ReadText(metainfo);
  EXPECT_NE(meta.find("<id>org.keyfern.Keyfern</id>"), std::string::npos);
  EXPECT_NE(meta.find("<launchable type=\"desktop-id\">org.keyfern.Keyfern.desktop</launchable>"), std::string::npos);
  std::string version;
  keyfern::test::Run("'" + (Prefix() / "bin/keyfern-age").string() + "' --version", &version);
  version = version.substr(0, version.find('\n') + 1);  // the version line; the licence follows
  const std::string number = version.substr(version.rfind(' ') + 1, version.size() - version.rfind(' ') - 2);
  EXPECT_NE(meta.find("<release version=\"" + number + "\""), std::string::npos) << "newest release " << number;

  // The icon: the drawing and a rendering at each hicolor size, each as large as its folder says.
  EXPECT_TRUE(fs::exists(Prefix() / "share/icons/hicolor/scalable/apps/org.keyfern.Keyfern.svg"));
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    const fs::path png = Prefix() / "share/icons/hicolor" / dim / "apps/org.keyfern.Keyfern.png";
    ASSERT_TRUE(fs::exists(png)) << png;
    const std::vector<std::uint8_t> b = keyfern::test::ReadBytes(png);
    ASSERT_GE(b.size(), 26u);
    auto be32 = [&](std::size_t at) { return (b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]; };
    EXPECT_EQ(be32(16), size) << png;
    EXPECT_EQ(be32(20), size) << png;
    EXPECT_EQ(b[25], 6) << png << ": RGBA";
  }
  EXPECT_TRUE(fs::exists(Prefix() / "share/bash-completion/completions/keyfern-cli"));
  EXPECT_TRUE(fs::exists(Prefix() / "share/zsh/vendor-completions/_keyfern-cli"));
}

// Each page is made from its program's --help and --version: every long option the help
// lists is in the page, and the page's title names the version the program prints.
TEST_F(Install, ManualPagesMatchTheirProgramsHelp) {
  for (const std::string name : {"keyfern", "keyfern-age", "keyfern-cli"}) {
    SCOPED_TRACE(name);
    const fs::path page = Prefix() / "share/man/man1" / (name + ".1.gz");
    ASSERT_TRUE(fs::exists(page));
    const std::string text = manText(page);
    const std::string program = (Prefix() / "bin" / name).string();
    std::string help, version;
    ASSERT_EQ(keyfern::test::Run("env -u DISPLAY -u WAYLAND_DISPLAY '" + program + "' --help", &help), 0);
    ASSERT_EQ(keyfern::test::Run("env -u DISPLAY -u WAYLAND_DISPLAY '" + program + "' --version", &version), 0);

    std::set<std::string> options;
    const std::regex longOption(R"(--[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), longOption); it != std::sregex_iterator(); ++it)
      options.insert(it->str());
    EXPECT_TRUE(options.count("--help") && options.count("--version"));
    for (const std::string& option : options) EXPECT_NE(text.find(option), std::string::npos) << option;

    ASSERT_TRUE(std::regex_search(version, std::regex("^" + name + R"( (\(Keyfern\) )?\d+\.\d+\.\d+\n)"))) << version;
    EXPECT_NE(version.find("GPL-3.0-or-later"), std::string::npos) << version;
    std::smatch th;
    ASSERT_TRUE(std::regex_search(text, th, std::regex(R"(\n\.TH [^\n]*)"))) << text.substr(0, 400);
    const std::string firstLine = version.substr(0, version.find('\n') + 1);
    const std::string number = firstLine.substr(firstLine.rfind(' ') + 1, firstLine.size() - firstLine.rfind(' ') - 2);
    EXPECT_NE(th.str().find(" " + number + "\""), std::string::npos) << th.str();
    EXPECT_NE(text.find(".SH NAME\n" + name + " - "), std::string::npos) << text.substr(0, 600);
  }
}

}  // namespace
