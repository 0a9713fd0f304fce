// SPDX-License-Identifier: GPL-3.0-or-later
// The structured logger: one logfmt line per record on standard output,
//   time=2024-01-31T23:59:59.123+01:00 level=WARN msg="..." error="..."
// Records below the minimum level (informational by default) are dropped.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace keyfern {

enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct LogField {
  std::string key;
  std::string value;
};

class Logger {
 public:
  // Writes to `out`, which must outlive the logger; standard output when none is given.
  explicit Logger(std::ostream* out = nullptr, LogLevel minLevel = LogLevel::Info);

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields = {});
  void Log(LogLevel level, std::string_view msg, const std::vector<LogField>& fields);
  void SetOutput(std::ostream* out);  // nullptr: standard output

  // The process-wide default. Until one is installed, a logger on standard output.
  static std::shared_ptr<Logger> Default();
  // Installs a new default and returns the previous one.
  static std::shared_ptr<Logger> SetDefault(std::shared_ptr<Logger> logger);

  // One record as a line, without the final line feed; the time is given as text.
  static std::string FormatRecord(std::string_view time, LogLevel level, std::string_view msg,
                                  const std::vector<LogField>& fields);
  // The current local time, RFC 3339 with milliseconds and the zone offset ("Z" for UTC).
  static std::string Now();
  // A value or key as logfmt writes it: bare, or quoted with escapes when it holds
  // spaces, quotes, '=', control or other special characters (or is empty).
  static std::string Quote(std::string_view s);

 private:
  std::mutex mu_;
  std::ostream* out_;
  LogLevel min_;
};

void LogInfo(std::string_view msg, std::initializer_list<LogField> fields = {});
void LogWarn(std::string_view msg, std::initializer_list<LogField> fields = {});
void LogError(std::string_view msg, std::initializer_list<LogField> fields = {});

}  // namespace keyfern
