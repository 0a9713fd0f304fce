// SPDX-License-Identifier: GPL-3.0-or-later
#include "BitwardenCsv.h"

#include "Csv.h"
#include "ImportText.h"
#include "OtpUri.h"

namespace keyfern::import {

bool IsBitwardenCsvHeader(const std::vector<std::string>& h) {
  bool pw = false, name = false;
  for (const std::string& c : h) {
    if (EqualsNoCase(c, "login_password")) pw = true;
    if (EqualsNoCase(c, "name")) name = true;
  }
  return pw && name;
}

std::vector<std::string> BitwardenFolderPath(const std::string& name) {
  std::vector<std::string> out;
  for (std::string& part : Split(name, '/'))
    if (!Trim(part).empty()) out.push_back(Trim(part));
  return out;
}

Result<ImportedData> ParseBitwardenCsv(std::string_view text) {
  auto t = ParseCsv(text);
  if (!t) return t.err;
  if (Error e = RequireColumns(*t, {"name", "login_password"}, "Bitwarden CSV")) return e;
  const int cFolder = t->Column("folder") >= 0 ? t->Column("folder") : t->Column("collections");
  const int cType = t->Column("type"), cName = t->Column("name"), cNotes = t->Column("notes"),
            cFields = t->Column("fields"), cUri = t->Column("login_uri"), cUser = t->Column("login_username"),
            cPass = t->Column("login_password"), cTotp = t->Column("login_totp");
  ImportedData d;
  d.format = "Bitwarden CSV";
  for (std::size_t r = 0; r < t->rows.size(); ++r) {
    const auto& row = t->rows[r];
    const std::string type = Lower(Trim(t->Cell(row, cType)));
    if (!type.empty() && type != "login" && type != "note") {
      d.notices.push_back("line " + std::to_string(t->rowLines[r]) + ": an item of type \"" + type +
                          "\" is not imported");
      continue;
    }
    ImportedEntry e;
    // An organisation export may list several collections, comma-separated: the first is used.
    e.group = BitwardenFolderPath(Split(t->Cell(row, cFolder), ',').front());
    e.title = t->Cell(row, cName);
    e.notes = t->Cell(row, cNotes);
    e.username = t->Cell(row, cUser);
    e.password = t->Cell(row, cPass);
    for (const std::string& u : Split(t->Cell(row, cUri), ','))
      if (!Trim(u).empty()) e.urls.push_back(Trim(u));
    // Custom fields: one "name: value" per line.
    for (const std::string& line : Split(t->Cell(row, cFields), '\n')) {
      std::string l = line;
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.empty()) continue;
      const auto colon = l.find(": ");
      if (colon == std::string::npos) e.fields.emplace_back(l, "");
      else e.fields.emplace_back(l.substr(0, colon), l.substr(colon + 2));
    }
    if (const std::string otp = Trim(t->Cell(row, cTotp)); !otp.empty()) {
      e.totp = ToOtpAuthUri(otp, {}, e.title, e.username);
      if (e.totp.empty()) e.fields.emplace_back("totp", otp);
    }
    d.entries.push_back(std::move(e));
  }
  return d;
}

}  // namespace keyfern::import
