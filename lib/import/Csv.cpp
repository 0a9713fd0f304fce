// SPDX-License-Identifier: GPL-3.0-or-later
#include "Csv.h"

#include "ImportText.h"
#include "Security.h"

namespace keyfern::import {

CsvTable::~CsvTable() {
  for (auto& row : rows)
    for (std::string& c : row) BurnString(c);
}

int CsvTable::Column(std::string_view name) const {
  for (std::size_t i = 0; i < header.size(); ++i)
    if (EqualsNoCase(Trim(header[i]), name)) return static_cast<int>(i);
  return -1;
}

const std::string& CsvTable::Cell(const std::vector<std::string>& row, int column) const {
  static const std::string empty;
  if (column < 0 || static_cast<std::size_t>(column) >= row.size()) return empty;
  return row[static_cast<std::size_t>(column)];
}

Result<std::vector<std::vector<std::string>>> ParseCsvRecords(std::string_view text, std::vector<std::size_t>* lines) {
  text = StripBom(text);
  if (!ValidUtf8(text)) return Error::New("the file is not UTF-8 text");
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, wasQuoted = false;
  std::size_t line = 1, rowLine = 1, quoteLine = 0;
  auto endField = [&] {
    row.push_back(std::move(field));
    field.clear();
    wasQuoted = false;
  };
  auto endRow = [&] {
    endField();
    const bool blank = row.size() == 1 && row[0].empty();
    if (!blank) {
      out.push_back(std::move(row));
      if (lines) lines->push_back(rowLine);
    }
    row.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        // A line break inside a field becomes a plain line feed, as in the vault's text.
      } else {
        if (c == '\n') ++line;
        field.push_back(c);
      }
      continue;
    }
    if (c == '"' && field.empty() && !wasQuoted) {
      quoted = wasQuoted = true;
      quoteLine = line;
    } else if (c == ',') {
      endField();
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      endRow();
      ++line;
      rowLine = line;
    } else {
      field.push_back(c);  // also a stray quote inside an unquoted field, kept as written
    }
  }
  if (quoted) {
    for (auto& r : out)
      for (std::string& s : r) BurnString(s);
    BurnString(field);
    return Error::New("a quoted field starting on line " + std::to_string(quoteLine) + " is never closed");
  }
  if (!field.empty() || !row.empty() || wasQuoted) endRow();
  return out;
}

Result<CsvTable> ParseCsv(std::string_view text) {
  CsvTable t;
  auto records = ParseCsvRecords(text, &t.rowLines);
  if (!records) return records.err;
  if (records->empty()) return Error::New("the file is empty");
  t.header = std::move(records->front());
  t.rows.assign(std::make_move_iterator(records->begin() + 1), std::make_move_iterator(records->end()));
  t.rowLines.erase(t.rowLines.begin());
  return t;
}

std::vector<std::string> CsvHeader(std::string_view text) {
  text = StripBom(text);
  // Only the first record matters; a header never spans lines in the formats we read.
  const auto end = text.find_first_of("\r\n");
  auto r = ParseCsvRecords(text.substr(0, end));
  if (!r || r->empty()) return {};
  std::vector<std::string> h;
  for (const std::string& s : r->front()) h.push_back(Trim(s));
  return h;
}

Error RequireColumns(const CsvTable& t, std::initializer_list<const char*> needed, const std::string& format) {
  std::string missing;
  for (const char* n : needed)
    if (t.Column(n) < 0) missing += (missing.empty() ? "" : ", ") + std::string(n);
  if (missing.empty()) return {};
  return Error::New("not a " + format + " file: the columns " + missing + " are missing");
}

}  // namespace keyfern::import
