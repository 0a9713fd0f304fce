// SPDX-License-Identifier: GPL-3.0-or-later
#include "OnePasswordCsv.h"

#include "Csv.h"
#include "ImportText.h"
#include "OtpUri.h"

namespace keyfern::import {

namespace {
int firstOf(const CsvTable& t, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (int c = t.Column(n); c >= 0) return c;
  return -1;
}
bool has(const std::vector<std::string>& h, std::string_view name) {
  for (const std::string& c : h)
    if (EqualsNoCase(c, name)) return true;
  return false;
}
}  // namespace

bool IsOnePasswordCsvHeader(const std::vector<std::string>& h) {
  return has(h, "Title") && has(h, "Password") && !has(h, "Group") &&
         (has(h, "Url") || has(h, "Website") || has(h, "URLs") || has(h, "OTPAuth"));
}

Result<ImportedData> ParseOnePasswordCsv(std::string_view text) {
  auto t = ParseCsv(text);
  if (!t) return t.err;
  if (Error e = RequireColumns(*t, {"Title", "Password"}, "1Password CSV")) return e;
  const int cTitle = t->Column("Title"), cPass = t->Column("Password"), cUser = firstOf(*t, {"Username", "User"}),
            cUrl = firstOf(*t, {"Url", "URL", "Website", "URLs"}), cNotes = firstOf(*t, {"Notes", "notesPlain"}),
            cOtp = firstOf(*t, {"OTPAuth", "One-time password", "TOTP"}), cTags = t->Column("Tags");
  ImportedData d;
  d.format = "1Password CSV";
  for (const auto& row : t->rows) {
    ImportedEntry e;
    e.title = t->Cell(row, cTitle);
    e.username = t->Cell(row, cUser);
    e.password = t->Cell(row, cPass);
    for (const std::string& u : Split(t->Cell(row, cUrl), '\n'))
      if (!Trim(u).empty()) e.urls.push_back(Trim(u));
    e.notes = t->Cell(row, cNotes);
    if (const std::string tags = Trim(t->Cell(row, cTags)); !tags.empty()) e.fields.emplace_back("tags", tags);
    if (const std::string otp = Trim(t->Cell(row, cOtp)); !otp.empty()) {
      e.totp = ToOtpAuthUri(otp, {}, e.title, e.username);
      if (e.totp.empty()) e.fields.emplace_back("one-time password", otp);
    }
    d.entries.push_back(std::move(e));
  }
  return d;
}

}  // namespace keyfern::import
