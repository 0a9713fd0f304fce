// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the interoperability tests: peer tools, our tool, files.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

namespace keyfern::test {

inline std::string KeyfernAge() { return (BinaryDir() / "keyfern-age").string(); }
inline std::string NodePeer() { return "node " + (SourceDir() / "tests" / "interop" / "peer.mjs").string(); }

// Runs a command that must succeed; returns its standard output.
inline std::string MustRun(const std::string& cmd) {
  std::string out;
  int rc = Run(cmd, &out);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Types the lines into a pseudo-terminal in front of cmd (for passphrase prompts) and returns
// cmd's exit status. The transcript goes to a scratch file.
inline int RunWithTerminal(const TempDir& dir, const std::string& cmd, const std::string& typed) {
  WriteFile(dir / "typed", typed);
  return Run("cd " + dir.str() + " && script -q -e -c '" + cmd + "' script.log < typed > /dev/null 2>&1");
}

inline void RequireTools(std::initializer_list<const char*> tools) {
  for (const char* t : tools) ASSERT_TRUE(HaveTool(t)) << "peer tool missing: " << t;
  ASSERT_TRUE(fs::exists(KeyfernAge())) << "build keyfern-age first";
}

}  // namespace keyfern::test
