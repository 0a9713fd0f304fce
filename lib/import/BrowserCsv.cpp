// SPDX-License-Identifier: GPL-3.0-or-later
#include "BrowserCsv.h"

#include "Csv.h"
#include "ImportText.h"

namespace keyfern::import {

namespace {
bool has(const std::vector<std::string>& h, std::string_view name) {
  for (const std::string& c : h)
    if (EqualsNoCase(c, name)) return true;
  return false;
}
}  // namespace

bool IsChromeCsvHeader(const std::vector<std::string>& h) {
  return has(h, "name") && has(h, "url") && has(h, "username") && has(h, "password") && !has(h, "Title");
}

bool IsFirefoxCsvHeader(const std::vector<std::string>& h) {
  return has(h, "url") && has(h, "username") && has(h, "password") &&
         (has(h, "httpRealm") || has(h, "formActionOrigin") || has(h, "guid"));
}

Result<ImportedData> ParseChromeCsv(std::string_view text) {
  auto t = ParseCsv(text);
  if (!t) return t.err;
  if (Error e = RequireColumns(*t, {"name", "url", "username", "password"}, "Chrome CSV")) return e;
  const int cName = t->Column("name"), cUrl = t->Column("url"), cUser = t->Column("username"),
            cPass = t->Column("password"), cNote = t->Column("note");
  ImportedData d;
  d.format = "Chrome CSV";
  for (const auto& row : t->rows) {
    ImportedEntry e;
    const std::string url = Trim(t->Cell(row, cUrl));
    e.title = Trim(t->Cell(row, cName));
    if (e.title.empty()) e.title = HostOf(url);
    e.username = t->Cell(row, cUser);
    e.password = t->Cell(row, cPass);
    if (!url.empty()) e.urls.push_back(url);
    e.notes = t->Cell(row, cNote);
    d.entries.push_back(std::move(e));
  }
  return d;
}

Result<ImportedData> ParseFirefoxCsv(std::string_view text) {
  auto t = ParseCsv(text);
  if (!t) return t.err;
  if (Error e = RequireColumns(*t, {"url", "username", "password"}, "Firefox CSV")) return e;
  const int cUrl = t->Column("url"), cUser = t->Column("username"), cPass = t->Column("password"),
            cRealm = t->Column("httpRealm"), cForm = t->Column("formActionOrigin");
  ImportedData d;
  d.format = "Firefox CSV";
  for (const auto& row : t->rows) {
    ImportedEntry e;
    const std::string url = Trim(t->Cell(row, cUrl));
    e.title = HostOf(url);
    e.username = t->Cell(row, cUser);
    e.password = t->Cell(row, cPass);
    if (!url.empty()) e.urls.push_back(url);
    if (const std::string realm = Trim(t->Cell(row, cRealm)); !realm.empty()) e.fields.emplace_back("realm", realm);
    if (const std::string form = Trim(t->Cell(row, cForm)); !form.empty() && form != url)
      e.fields.emplace_back("form", form);
    d.entries.push_back(std::move(e));
  }
  return d;
}

}  // namespace keyfern::import
