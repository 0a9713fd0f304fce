// SPDX-License-Identifier: GPL-3.0-or-later
// The window's settings file read without QtCore, for the quick path of keyfern-cli.
// QSettings stores a string in its INI format as plain text, in quotes when it has
// surrounding blanks or a list separator, with C-style escapes and "@@" for a leading "@".
// Those forms are decoded here; any other (a list, a typed "@Variant(...)" value, a numeric
// escape, a continued line, a key given twice) reads as unsure, and the caller then leaves
// the work to the full program, which reads the file through QSettings itself.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace keyfern::cli {

struct IniGeneral {
  // The keys of the [General] section; a key whose value is unsure maps to nullopt.
  std::map<std::string, std::optional<std::string>> values;
  // Set when the file as a whole cannot be read with certainty.
  bool unsure = false;
};

IniGeneral ParseIniGeneral(const std::string& text);

// The decoded form of one stored value, or nullopt when it is not a plain string.
std::optional<std::string> DecodeIniValue(const std::string& raw);

}  // namespace keyfern::cli
