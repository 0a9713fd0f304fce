// SPDX-License-Identifier: GPL-3.0-or-later
#include "OnePux.h"

#include <zip.h>

#include <cstring>
#include <memory>

#include "ImportText.h"
#include "JsonValue.h"
#include "OtpUri.h"
#include "ScopeGuard.h"
#include "Security.h"

namespace keyfern::import {

using nlohmann::json;

namespace {

constexpr zip_uint64_t kMaxData = 256ull << 20;

// The text of one field's value, whatever its kind ({"string": ...}, {"concealed": ...},
// {"email": {"email_address": ...}}, {"address": {...}}, ...).
std::string valueText(const json& v, bool* isTotp, bool* isFile) {
  *isTotp = false;
  *isFile = false;
  if (!v.is_object() || v.empty()) return JsonText(v);
  // The object's one key names the kind (the iterator, not a proxy that dies with the line).
  const auto first = v.begin();
  const std::string kind = first.key();
  const json& inner = first.value();
  if (kind == "totp") *isTotp = true;
  if (kind == "file") *isFile = true;
  if (inner.is_string() || inner.is_number() || inner.is_boolean()) return JsonText(inner);
  if (kind == "email") return JsonText(inner, "email_address");
  if (kind == "sshKey") return JsonText(inner, "privateKey");
  if (kind == "file") return JsonText(inner, "fileName");
  if (kind == "address") {
    std::string out;
    for (const char* k : {"street", "city", "state", "zip", "country"}) {
      const std::string s = JsonText(inner, k);
      if (!s.empty()) out += (out.empty() ? "" : ", ") + s;
    }
    return out;
  }
  if (inner.is_null()) return {};
  return inner.dump();
}

void readItem(const json& item, const std::vector<std::string>& group, ImportedData& d) {
  ImportedEntry e;
  e.group = group;
  const json& overview = JsonAt(item, "overview");
  const json& details = JsonAt(item, "details");
  e.title = JsonText(overview, "title");
  const std::string state = JsonText(item, "state");
  if (state == "deleted" || state == "trashed") e.inRecycleBin = true;
  auto addUrl = [&](const std::string& u) {
    const std::string t = Trim(u);
    if (t.empty()) return;
    for (const std::string& have : e.urls)
      if (have == t) return;
    e.urls.push_back(t);
  };
  addUrl(JsonText(overview, "url"));
  if (JsonAt(overview, "urls").is_array())
    for (const json& u : JsonAt(overview, "urls")) addUrl(JsonText(u, "url"));
  if (JsonAt(details, "loginFields").is_array()) {
    for (const json& f : JsonAt(details, "loginFields")) {
      const std::string designation = JsonText(f, "designation"), value = JsonText(f, "value");
      if (designation == "username" && e.username.empty()) e.username = value;
      else if (designation == "password" && e.password.empty()) e.password = value;
      else if (!value.empty()) {
        std::string name = JsonText(f, "name");
        e.fields.emplace_back(name.empty() ? JsonText(f, "id") : name, value);
      }
    }
  }
  if (e.password.empty()) e.password = JsonText(details, "password");
  e.notes = JsonText(details, "notesPlain");
  if (JsonAt(details, "sections").is_array()) {
    for (const json& section : JsonAt(details, "sections")) {
      if (!JsonAt(section, "fields").is_array()) continue;
      for (const json& f : JsonAt(section, "fields")) {
        bool totp = false, file = false;
        const std::string value = valueText(JsonAt(f, "value"), &totp, &file);
        if (value.empty()) continue;
        std::string name = JsonText(f, "title");
        if (name.empty()) name = JsonText(f, "id");
        if (file) {
          e.attachments.push_back(value);
        } else if (totp && e.totp.empty()) {
          e.totp = ToOtpAuthUri(value, {}, e.title, e.username);
          if (e.totp.empty()) e.fields.emplace_back(name, value);
        } else {
          e.fields.emplace_back(name, value);
        }
      }
    }
  }
  if (const json& doc = JsonAt(details, "documentAttributes"); doc.is_object())
    if (const std::string n = JsonText(doc, "fileName"); !n.empty()) e.attachments.push_back(n);
  if (JsonAt(overview, "tags").is_array()) {
    std::string tags;
    for (const json& t : JsonAt(overview, "tags")) tags += (tags.empty() ? "" : ", ") + JsonText(t);
    if (!tags.empty()) e.fields.emplace_back("tags", tags);
  }
  d.entries.push_back(std::move(e));
}

}  // namespace

bool LooksLikeZip(const Bytes& head) {
  return head.size() >= 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4;
}

Result<ImportedData> ParseOnePuxData(std::string_view text) {
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  auto wipe = ScopeExit([&] { WipeJson(doc); });
  if (doc.is_discarded() || !doc.is_object()) return Error::New("damaged 1PUX export: export.data is not valid JSON");
  const json& accounts = JsonAt(doc, "accounts");
  if (!accounts.is_array()) return Error::New("damaged 1PUX export: it lists no accounts");
  std::size_t vaults = 0;
  for (const json& a : accounts)
    if (JsonAt(a, "vaults").is_array()) vaults += JsonAt(a, "vaults").size();
  ImportedData d;
  d.format = "1Password 1PUX";
  for (const json& a : accounts) {
    if (!JsonAt(a, "vaults").is_array()) continue;
    for (const json& v : JsonAt(a, "vaults")) {
      // One vault goes straight into the target folder; several each get a folder.
      std::vector<std::string> group;
      if (vaults > 1) group.push_back(JsonText(JsonAt(v, "attrs"), "name"));
      if (!JsonAt(v, "items").is_array()) continue;
      for (const json& item : JsonAt(v, "items")) readItem(item, group, d);
    }
  }
  return d;
}

Result<ImportedData> ReadOnePux(const Bytes& archive) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  if (!src) {
    zip_error_fini(&zerr);
    return Error::New("out of memory");
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!z) {
    zip_source_free(src);
    const std::string why = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return Error::New("damaged 1PUX export: not a readable zip archive (" + why + ")");
  }
  zip_error_fini(&zerr);
  auto closer = ScopeExit([&] { zip_discard(z); });
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(z, "export.data", 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return Error::New("not a 1PUX export: the archive has no export.data");
  if (st.size > kMaxData) return Error::New("the 1PUX export is too large to import");
  zip_file_t* f = zip_fopen(z, "export.data", 0);
  if (!f) return Error::New(std::string("damaged 1PUX export: ") + zip_strerror(z));
  std::string text(static_cast<std::size_t>(st.size), '\0');
  auto wipeText = ScopeExit([&] { BurnString(text); });
  const zip_int64_t n = zip_fread(f, text.data(), st.size);
  zip_fclose(f);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return Error::New("damaged 1PUX export: export.data cannot be read");
  return ParseOnePuxData(text);
}

}  // namespace keyfern::import
