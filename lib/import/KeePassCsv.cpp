// SPDX-License-Identifier: GPL-3.0-or-later
#include "KeePassCsv.h"

#include "Csv.h"
#include "ImportText.h"
#include "OtpUri.h"

namespace keyfern::import {

namespace {
bool has(const std::vector<std::string>& h, std::string_view name) {
  for (const std::string& c : h)
    if (EqualsNoCase(c, name)) return true;
  return false;
}
}  // namespace

bool IsKeePassCsvHeader(const std::vector<std::string>& h) {
  return has(h, "Group") && has(h, "Title") && has(h, "Username") && has(h, "Password");
}

Result<ImportedData> ParseKeePassCsv(std::string_view text) {
  auto t = ParseCsv(text);
  if (!t) return t.err;
  if (Error e = RequireColumns(*t, {"Group", "Title", "Username", "Password"}, "KeePassXC CSV")) return e;
  const int cGroup = t->Column("Group"), cTitle = t->Column("Title"), cUser = t->Column("Username"),
            cPass = t->Column("Password"), cUrl = t->Column("URL"), cNotes = t->Column("Notes"),
            cTotp = t->Column("TOTP");
  ImportedData d;
  d.format = "KeePassXC CSV";
  for (const auto& row : t->rows) {
    ImportedEntry e;
    // "Root/Email/Work": the first element is the database's root group.
    std::vector<std::string> path = Split(t->Cell(row, cGroup), '/');
    if (!path.empty()) path.erase(path.begin());
    // KeePassXC's recycle bin is the root's group "Recycle Bin".
    if (!path.empty() && path.front() == "Recycle Bin") e.inRecycleBin = true;
    e.group = std::move(path);
    e.title = t->Cell(row, cTitle);
    e.username = t->Cell(row, cUser);
    e.password = t->Cell(row, cPass);
    if (const std::string u = Trim(t->Cell(row, cUrl)); !u.empty()) e.urls.push_back(u);
    e.notes = t->Cell(row, cNotes);
    if (const std::string otp = Trim(t->Cell(row, cTotp)); !otp.empty()) {
      e.totp = ToOtpAuthUri(otp, {}, e.title, e.username);
      if (e.totp.empty()) e.fields.emplace_back("otp", otp);
    }
    d.entries.push_back(std::move(e));
  }
  return d;
}

}  // namespace keyfern::import
