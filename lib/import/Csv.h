// SPDX-License-Identifier: GPL-3.0-or-later
// Comma-separated values as RFC 4180 describes them, and as exports write them: a
// byte-order mark, CRLF or LF line ends, quoted fields holding commas, quotes and line
// breaks. The first record names the columns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Error.h"

namespace keyfern::import {

struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::size_t> rowLines;  // the line each row starts on, for messages
  ~CsvTable();
  // The column of a name (case and surrounding blanks ignored), or -1.
  int Column(std::string_view name) const;
  // The cell of a row, or "" when the row is shorter or the column missing.
  const std::string& Cell(const std::vector<std::string>& row, int column) const;
};

// Records; wholly empty lines are passed over. Fails on an unterminated quoted field or
// text that is not UTF-8.
Result<std::vector<std::vector<std::string>>> ParseCsvRecords(std::string_view text,
                                                              std::vector<std::size_t>* lines = nullptr);
// Records with the first as the header; fails for a file without one.
Result<CsvTable> ParseCsv(std::string_view text);
// The header of a CSV text (its first record), empty when there is none; for guessing.
std::vector<std::string> CsvHeader(std::string_view text);
// Fails naming the columns of `needed` that the table lacks.
Error RequireColumns(const CsvTable& t, std::initializer_list<const char*> needed, const std::string& format);

}  // namespace keyfern::import
