// SPDX-License-Identifier: GPL-3.0-or-later
#include "Logger.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace keyfern {

namespace {

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
std::size_t decodeRune(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

// Non-ASCII characters that are invisible, spacing or control-like: C1 controls, the
// Unicode spaces, format characters (bidirectional overrides among them), line and
// paragraph separators, private use and non-characters. They are escaped, so a record
// always reads as what it is.
bool specialRune(std::uint32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x61C || r == 0x1680 || r == 0x180E ||
         (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
         r == 0x3000 || (r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
         (r & 0xFFFE) == 0xFFFE || r >= 0xF0000;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decodeRune(s, i, cp);
    if (len == 0 || specialRune(cp)) return true;
    i += len;
  }
  return false;
}

void appendHex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, static_cast<unsigned>(v));
  out += buf;
}

}  // namespace

Logger::Logger(std::ostream* out, LogLevel minLevel) : out_(out), min_(minLevel) {}

void Logger::SetOutput(std::ostream* out) {
  std::lock_guard<std::mutex> lock(mu_);
  out_ = out;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) {
  Log(level, msg, std::vector<LogField>(fields));
}

void Logger::Log(LogLevel level, std::string_view msg, const std::vector<LogField>& fields) {
  if (static_cast<int>(level) < static_cast<int>(min_)) return;
  std::string line = FormatRecord(Now(), level, msg, fields);
  line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  std::ostream& os = out_ ? *out_ : std::cout;
  os.write(line.data(), static_cast<std::streamsize>(line.size()));
  os.flush();
}

std::string Logger::Quote(std::string_view s) {
  if (!needsQuoting(s)) return std::string(s);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHex(out, "\\x", c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decodeRune(s, i, cp);
    if (len == 0) {
      appendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    if (specialRune(cp)) {
      if (cp < 0x10000) {
        appendHex(out, "\\u", cp, 4);
      } else {
        appendHex(out, "\\U", cp, 8);
      }
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string Logger::FormatRecord(std::string_view time, LogLevel level, std::string_view msg,
                                 const std::vector<LogField>& fields) {
  std::string line = "time=";
  line += Quote(time);
  line += " level=";
  line += levelName(level);
  line += " msg=";
  line += Quote(msg);
  for (const auto& f : fields) {
    line += ' ';
    line += Quote(f.key);
    line += '=';
    line += Quote(f.value);
  }
  return line;
}

std::string Logger::Now() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  const int millis = static_cast<int>(((ms % 1000) + 1000) % 1000);
  struct tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  std::string out = buf;
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += zone;
  }
  return out;
}

namespace {
std::mutex gDefaultMu;
std::shared_ptr<Logger>& defaultSlot() {
  static std::shared_ptr<Logger> slot = std::make_shared<Logger>();
  return slot;
}
}  // namespace

std::shared_ptr<Logger> Logger::Default() {
  std::lock_guard<std::mutex> lock(gDefaultMu);
  return defaultSlot();
}

std::shared_ptr<Logger> Logger::SetDefault(std::shared_ptr<Logger> logger) {
  if (!logger) logger = std::make_shared<Logger>();
  std::lock_guard<std::mutex> lock(gDefaultMu);
  std::shared_ptr<Logger> old = std::move(defaultSlot());
  defaultSlot() = std::move(logger);
  return old;
}

void LogInfo(std::string_view msg, std::initializer_list<LogField> fields) {
  Logger::Default()->Log(LogLevel::Info, msg, fields);
}
void LogWarn(std::string_view msg, std::initializer_list<LogField> fields) {
  Logger::Default()->Log(LogLevel::Warn, msg, fields);
}
void LogError(std::string_view msg, std::initializer_list<LogField> fields) {
  Logger::Default()->Log(LogLevel::Error, msg, fields);
}

}  // namespace keyfern
