// SPDX-License-Identifier: GPL-3.0-or-later
// Options of one command: long options with or without a value, short aliases, and the
// positional words. "--" ends the options.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Cli.h"

namespace keyfern::cli {

struct ArgSpec {
  std::set<std::string> flags;                 // "--force"
  std::set<std::string> valued;                // "--line"
  std::map<std::string, std::string> aliases;  // "-f" -> "--force"
};

struct Args {
  std::vector<std::string> pos;
  std::set<std::string> flags;
  std::map<std::string, std::string> values;
  bool has(const std::string& f) const { return flags.count(f) > 0; }
};

inline Failure ParseArgs(const std::string& command, const std::vector<std::string>& in, const ArgSpec& spec,
                         Args* out) {
  bool optionsDone = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::string a = in[i];
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      out->pos.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    if (auto al = spec.aliases.find(a); al != spec.aliases.end()) a = al->second;
    if (spec.flags.count(a)) {
      if (hasValue) return Fail(kUsage, command + ": " + a + " takes no value");
      out->flags.insert(a);
    } else if (spec.valued.count(a)) {
      if (!hasValue) {
        if (i + 1 >= in.size()) return Fail(kUsage, command + ": " + a + " needs a value");
        value = in[++i];
      }
      out->values[a] = value;
    } else {
      return Fail(kUsage, command + ": unknown option " + a + " (see keyfern-cli --help)");
    }
  }
  return {};
}

// Parses a whole decimal number in [lo, hi].
inline bool ParseNumber(const std::string& s, long lo, long hi, long* out) {
  if (s.empty() || s.size() > 9) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace keyfern::cli
