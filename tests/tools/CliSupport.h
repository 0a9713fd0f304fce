// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the real keyfern-cli on a vault in a temporary folder, with its own settings,
// runtime folder (in memory) and keys.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "GPGKeyringFixture.h"
#include "TestSupport.h"
#include "lib/AgeProvider.h"
#include "lib/age/Age.h"

namespace keyfern::test {

inline std::string KeyfernCli() { return (BinaryDir() / "keyfern-cli").string(); }

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct CliRun {
  int code = -1;
  std::string out, err;
};

// The world of one test: HOME and the XDG folders inside it, a vault, a plain hybrid
// identity pointed at by the settings the window keeps.
struct CliWorld : ::testing::Test {
  TempDir dir;
  fs::path vault = dir / "vault";
  fs::path identity = dir / "keys" / "id.txt";
  fs::path runtime;
  std::string myRecipient;

  void SetUp() override {
    ASSERT_TRUE(fs::exists(KeyfernCli())) << "build keyfern-cli first";
    setenv("HOME", dir.str().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / ".local/share").c_str(), 1);
    unsetenv("KEYFERN_VAULT");
    unsetenv("VISUAL");
    unsetenv("EDITOR");
    unsetenv("DISPLAY");
    // The runtime folder lives in memory, as on a desktop session.
    std::string tmpl = "/dev/shm/keyfern-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    runtime = tmpl;
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    fs::create_directories(vault);
    fs::create_directories(identity.parent_path());
    ASSERT_FALSE(GeneratePQIdentity(identity.string(), ""));
    const std::string text = ReadText(identity);
    const auto at = text.find("# Recipient: ") + 13;
    myRecipient = text.substr(at, text.find('\n', at) - at);
    settings({{"LastDirectoryLoaded", vault.string()}, {"AgeIdentityPath", identity.string()}});
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(runtime, ec);
  }

  // The window's settings file, as its preference store writes it.
  void settings(const std::map<std::string, std::string>& values) {
    std::string ini = "[General]\n";
    for (const auto& [k, v] : values) ini += k + "=" + v + "\n";
    WriteFile(dir / ".config" / "org.keyfern.Keyfern" / "keyfern.conf", ini);
  }

  // Runs keyfern-cli with args (already quoted as needed) and stdin text.
  CliRun cli(const std::string& args, const std::string& input = "", const std::string& env = "") {
    WriteFile(dir / "stdin", input);
    CliRun r;
    r.code = test::Run(env + (env.empty() ? "" : " ") + KeyfernCli() + " " + args + " < " + Quote((dir / "stdin").string()) +
                     " 2> " + Quote((dir / "stderr").string()),
                 &r.out);
    r.err = ReadText(dir / "stderr");
    return r;
  }

  // A redirection that hands text to the program on descriptor 3 (for --passphrase-fd 3).
  std::string fd3(const std::string& text) {
    static int n = 0;
    const fs::path p = dir / ("fd3-" + std::to_string(++n));
    WriteFile(p, text + "\n");
    return "3<" + Quote(p.string());
  }

  // Every entry below the vault with its bytes, to show that nothing changed.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> m;
    for (auto it = fs::recursive_directory_iterator(vault); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), vault).string();
      m[rel] = it->is_regular_file() && !it->is_symlink()
                   ? std::to_string(std::hash<std::string>{}(ReadText(it->path())))
                   : std::string(it->is_symlink() ? "<link>" : "<dir>");
    }
    return m;
  }

  // A secret written by the core for the plain identity.
  void put(const std::string& rel, const std::string& text) {
    auto ap = NewAgeProvider(identity.string(), "");
    ASSERT_TRUE(ap.ok()) << ap.err.Message();
    fs::create_directories((vault / rel).parent_path());
    ASSERT_FALSE((*ap)->WriteEncryptedTextToFilePath((vault / rel).string(), text, {}));
  }
  std::string decrypt(const std::string& rel) {
    auto ap = NewAgeProvider(identity.string(), "");
    auto r = (*ap)->ReadEncryptedTextFromFile((vault / rel).string(), "");
    EXPECT_TRUE(r.ok()) << r.err.Message();
    return r.value;
  }
  std::size_t trashItems() const {
    std::size_t n = 0;
    if (!fs::exists(vault / ".trash")) return 0;
    for (const auto& e : fs::directory_iterator(vault / ".trash"))
      if (e.path().extension() != ".json") ++n;
    return n;
  }
};

}  // namespace keyfern::test
