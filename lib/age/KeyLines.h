// SPDX-License-Identifier: GPL-3.0-or-later
// The line format shared by identity and recipient files: one key per line, blank lines
// and lines starting with '#' skipped, CRLF accepted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Error.h"

namespace keyfern::age {

// Parses every key line with parseLine (string_view -> Result<T>); the first failure is
// returned as "malformed <what> at line N: cause".
template <class T, class ParseLine>
Result<std::vector<T>> ParseKeyLines(std::string_view text, const char* what, ParseLine&& parseLine) {
  std::vector<T> out;
  std::size_t pos = 0, lineNo = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    Result<T> r = parseLine(line);
    if (!r) return Error::Wrap("malformed " + std::string(what) + " at line " + std::to_string(lineNo), r.err);
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace keyfern::age
