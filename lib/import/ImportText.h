// SPDX-License-Identifier: GPL-3.0-or-later
// Small text helpers the import parsers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Bytes.h"

namespace keyfern::import {

// Base64 as exports write it: padding optional, white space between characters ignored.
// nullopt on any other character or a malformed end.
std::optional<Bytes> DecodeBase64Lenient(std::string_view s);
// Hexadecimal digits of either case; white space ignored. nullopt otherwise.
std::optional<Bytes> DecodeHexLenient(std::string_view s);
// Whether s is well-formed UTF-8.
bool ValidUtf8(std::string_view s);
// Drops a UTF-8 byte-order mark at the start.
std::string_view StripBom(std::string_view s);
std::string Trim(std::string_view s);
std::string Lower(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// Case-insensitive (ASCII) comparison.
bool EqualsNoCase(std::string_view a, std::string_view b);
// The host part of a URL ("https://user@www.example.org:8443/x" gives "www.example.org");
// the text itself when it has no scheme.
std::string HostOf(std::string_view url);
// Splits at a separator character.
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace keyfern::import
