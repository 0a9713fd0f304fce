// SPDX-License-Identifier: GPL-3.0-or-later
#include "IniSettings.h"

namespace keyfern::cli {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && (blank(s[e - 1]) || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::optional<std::string> DecodeIniValue(const std::string& rawValue) {
  std::string raw = trimmed(rawValue);
  if (!raw.empty() && raw[0] == '@') {
    if (raw.size() < 2 || raw[1] != '@') return std::nullopt;  // a typed value
    raw.erase(0, 1);
  }
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == '\\') {
      if (++i == raw.size()) return std::nullopt;
      switch (raw[i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case '?': out += '?'; break;
        default: return std::nullopt;  // numeric escapes and anything unknown
      }
      continue;
    }
    if (!quoted && (c == ',' || c == ';')) return std::nullopt;  // a list, or a comment
    out += c;
  }
  if (quoted) return std::nullopt;
  return out;
}

IniGeneral ParseIniGeneral(const std::string& text) {
  IniGeneral r;
  bool general = true;  // keys before any section header belong to [General]
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = trimmed(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.back() == '\\') {  // continued on the next line
      r.unsure = true;
      return r;
    }
    if (line[0] == '[') {
      general = line == "[General]";
      continue;
    }
    if (!general) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, eq));
    auto [it, fresh] = r.values.emplace(key, std::nullopt);
    it->second = fresh ? DecodeIniValue(line.substr(eq + 1)) : std::nullopt;
  }
  return r;
}

}  // namespace keyfern::cli
