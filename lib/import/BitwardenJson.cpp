// SPDX-License-Identifier: GPL-3.0-or-later
#include "BitwardenJson.h"

#include <map>

#include "BitwardenCsv.h"
#include "ImportText.h"
#include "JsonValue.h"
#include "OtpUri.h"
#include "ScopeGuard.h"

namespace keyfern::import {

using nlohmann::json;

bool LooksLikeBitwardenJson(std::string_view head) {
  head = StripBom(head);
  const std::string t = Trim(head.substr(0, 1));
  return t == "{" && head.find("\"items\"") != std::string_view::npos;
}

namespace {

void addField(ImportedEntry& e, const char* name, const std::string& value) {
  if (!value.empty()) e.fields.emplace_back(name, value);
}

}  // namespace

Result<ImportedData> ParseBitwardenJson(std::string_view text) {
  text = StripBom(text);
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  auto wipe = ScopeExit([&] { WipeJson(doc); });
  if (doc.is_discarded() || !doc.is_object()) return Error::New("not valid JSON");
  if (JsonAt(doc, "encrypted").is_boolean() && JsonAt(doc, "encrypted").get<bool>())
    return Error::New("this Bitwarden export is encrypted; export the vault again as \"JSON\", not \"JSON (Encrypted)\"");
  if (!JsonAt(doc, "items").is_array()) return Error::New("not a Bitwarden export: it has no items");
  std::map<std::string, std::vector<std::string>> folders;
  for (const char* list : {"folders", "collections"})
    for (const json& f : JsonAt(doc, list).is_array() ? JsonAt(doc, list) : json::array())
      folders[JsonText(f, "id")] = BitwardenFolderPath(JsonText(f, "name"));
  ImportedData d;
  d.format = "Bitwarden JSON";
  for (const json& item : JsonAt(doc, "items")) {
    ImportedEntry e;
    e.title = JsonText(item, "name");
    e.notes = JsonText(item, "notes");
    std::string folder = JsonText(item, "folderId");
    if (folder.empty() && JsonAt(item, "collectionIds").is_array() && !JsonAt(item, "collectionIds").empty())
      folder = JsonText(JsonAt(item, "collectionIds")[0]);
    if (auto f = folders.find(folder); !folder.empty() && f != folders.end()) e.group = f->second;
    const int type = JsonAt(item, "type").is_number_integer() ? JsonAt(item, "type").get<int>() : 0;
    if (type == 1) {
      const json& login = JsonAt(item, "login");
      e.username = JsonText(login, "username");
      e.password = JsonText(login, "password");
      if (JsonAt(login, "uris").is_array())
        for (const json& u : JsonAt(login, "uris"))
          if (const std::string s = Trim(JsonText(u, "uri")); !s.empty()) e.urls.push_back(s);
      if (const std::string otp = Trim(JsonText(login, "totp")); !otp.empty()) {
        e.totp = ToOtpAuthUri(otp, {}, e.title, e.username);
        if (e.totp.empty()) e.fields.emplace_back("totp", otp);
      }
    } else if (type == 2) {
      // A secure note: the notes are all there is.
    } else if (type == 3) {
      const json& card = JsonAt(item, "card");
      e.password = JsonText(card, "number");
      addField(e, "cardholder", JsonText(card, "cardholderName"));
      addField(e, "brand", JsonText(card, "brand"));
      const std::string m = JsonText(card, "expMonth"), y = JsonText(card, "expYear");
      if (!m.empty() || !y.empty()) addField(e, "expires", m + "/" + y);
      addField(e, "security code", JsonText(card, "code"));
    } else if (type == 4) {
      const json& id = JsonAt(item, "identity");
      static constexpr const char* kKeys[] = {
          "title",    "firstName", "middleName",     "lastName",      "address1",  "address2", "address3",
          "city",     "state",     "postalCode",     "country",       "company",   "email",    "phone",
          "ssn",      "username",  "passportNumber", "licenseNumber"};
      for (const char* k : kKeys) addField(e, k, JsonText(id, k));
      e.username = JsonText(id, "username");
    } else if (type == 5) {
      const json& key = JsonAt(item, "sshKey");
      addField(e, "public key", JsonText(key, "publicKey"));
      addField(e, "fingerprint", JsonText(key, "keyFingerprint"));
      addField(e, "private key", JsonText(key, "privateKey"));
    } else {
      d.notices.push_back("\"" + e.title + "\": an item of unknown type " + std::to_string(type) + " is not imported");
      continue;
    }
    if (JsonAt(item, "fields").is_array())
      for (const json& f : JsonAt(item, "fields")) e.fields.emplace_back(JsonText(f, "name"), JsonText(f, "value"));
    if (JsonAt(item, "attachments").is_array())
      for (const json& a : JsonAt(item, "attachments")) e.attachments.push_back(JsonText(a, "fileName"));
    d.entries.push_back(std::move(e));
  }
  return d;
}

}  // namespace keyfern::import
