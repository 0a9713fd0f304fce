// SPDX-License-Identifier: GPL-3.0-or-later
#include "ImportedEntry.h"

#include "Security.h"

namespace keyfern::import {

void ImportedEntry::Wipe() {
  for (std::string& g : group) BurnString(g);
  BurnString(title);
  BurnString(username);
  BurnString(password);
  for (std::string& u : urls) BurnString(u);
  for (auto& [k, v] : fields) {
    BurnString(k);
    BurnString(v);
  }
  BurnString(notes);
  BurnString(totp);
  for (std::string& a : attachments) BurnString(a);
  BurnString(body);
  group.clear();
  urls.clear();
  fields.clear();
  attachments.clear();
}

void ImportedData::Wipe() {
  for (ImportedEntry& e : entries) e.Wipe();
  entries.clear();
}

}  // namespace keyfern::import
