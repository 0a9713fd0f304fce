// SPDX-License-Identifier: GPL-3.0-or-later
#include "KeePassXml.h"

#include <expat.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ImportText.h"
#include "OtpUri.h"
#include "Security.h"

namespace keyfern::import {

namespace {

struct GroupFrame {
  std::string name;
  std::string uuid;
  bool recycled = false;  // this group or one above it is the recycle bin
  bool named = false;
};

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// Walks the document with a stack of element names; only the elements that matter are
// looked at, and every protected value is decoded in order so the key stream stays aligned.
class Reader {
 public:
  explicit Reader(const KeePassXmlOptions& o) : opts_(o) {}
  ~Reader() {
    BurnString(text_);
    if (entry_) entry_->Wipe();
    BurnString(key_);
  }

  Result<ImportedData> Run(std::string_view xml) {
    std::unique_ptr<XML_ParserStruct, ParserDeleter> p(XML_ParserCreate("UTF-8"));
    if (!p) return Error::New("out of memory");
    parser_ = p.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reader::onStart, &Reader::onEnd);
    XML_SetCharacterDataHandler(parser_, &Reader::onText);
    XML_SetStartDoctypeDeclHandler(parser_, &Reader::onDoctype);
    XML_SetEntityDeclHandler(parser_, &Reader::onEntityDecl);
    // Parsed in slices so an int length never overflows on a large document.
    constexpr std::size_t kSlice = 1 << 24;
    std::size_t off = 0;
    do {
      const std::size_t n = std::min(kSlice, xml.size() - off);
      const bool last = off + n == xml.size();
      if (XML_Parse(parser_, xml.data() + off, static_cast<int>(n), last) != XML_STATUS_OK) {
        if (err_) return err_;
        return Error::New("not a valid XML document: " + std::string(XML_ErrorString(XML_GetErrorCode(parser_))) +
                          " at line " + std::to_string(XML_GetCurrentLineNumber(parser_)));
      }
      off += n;
    } while (off < xml.size());
    if (err_) return err_;
    if (!sawRoot_) return Error::New("not a KeePass XML document (no KeePassFile element)");
    return std::move(data_);
  }

 private:
  static void onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(ud)->fail("document type declarations are not accepted in a KeePass XML file");
  }
  static void onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(ud)->fail("entity declarations are not accepted in a KeePass XML file");
  }
  static void onStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
    static_cast<Reader*>(ud)->start(name, attrs);
  }
  static void onEnd(void* ud, const XML_Char* name) { static_cast<Reader*>(ud)->end(name); }
  static void onText(void* ud, const XML_Char* s, int len) {
    auto* r = static_cast<Reader*>(ud);
    if (r->capture_) r->text_.append(s, static_cast<std::size_t>(len));
  }

  void fail(const std::string& m) {
    if (!err_) err_ = Error::New(m);
    XML_StopParser(parser_, XML_FALSE);
  }

  bool at(std::initializer_list<const char*> tail) const {
    if (stack_.size() < tail.size()) return false;
    std::size_t i = stack_.size() - tail.size();
    for (const char* t : tail)
      if (stack_[i++] != t) return false;
    return true;
  }

  void start(const char* name, const char** attrs) {
    stack_.emplace_back(name);
    BurnString(text_);
    protected_ = false;
    for (const char** a = attrs; a && a[0]; a += 2)
      if (std::strcmp(a[0], "Protected") == 0 && EqualsNoCase(a[1], "true")) protected_ = true;
    capture_ = true;
    if (stack_.size() == 1) {
      if (stack_[0] != "KeePassFile") return fail("not a KeePass XML document (its root element is " + stack_[0] + ")");
      sawRoot_ = true;
      return;
    }
    const std::string& n = stack_.back();
    if (n == "Group" && (at({"Root", "Group"}) || at({"Group", "Group"}))) {
      GroupFrame g;
      if (!groups_.empty()) g.recycled = groups_.back().recycled;
      groups_.push_back(std::move(g));
    } else if (n == "Entry" && at({"Group", "Entry"})) {
      entry_ = std::make_unique<ImportedEntry>();
      entry_->inRecycleBin = !groups_.empty() && groups_.back().recycled;
      for (std::size_t i = 1; i < groups_.size(); ++i) entry_->group.push_back(groups_[i].name);
    } else if (n == "History" && entry_) {
      ++history_;
    }
  }

  void end(const char* cname) {
    const std::string name = cname;
    if (protected_ && !text_.empty()) decodeProtected();
    protected_ = false;
    const bool inEntry = entry_ && history_ == 0;
    if (name == "RecycleBinUUID" && at({"Meta", "RecycleBinUUID"})) {
      recycleBin_ = Trim(text_);
    } else if (name == "RecycleBinEnabled" && at({"Meta", "RecycleBinEnabled"})) {
      recycleEnabled_ = EqualsNoCase(Trim(text_), "true");
    } else if (name == "HeaderHash" && at({"Meta", "HeaderHash"})) {
      if (opts_.headerHash) *opts_.headerHash = Trim(text_);
    } else if (name == "UUID" && at({"Group", "UUID"}) && !groups_.empty()) {
      GroupFrame& g = groups_.back();
      g.uuid = Trim(text_);
      if (recycleEnabled_ && !recycleBin_.empty() && g.uuid == recycleBin_) g.recycled = true;
    } else if (name == "Name" && at({"Group", "Name"}) && !groups_.empty()) {
      groups_.back().name = text_;
      groups_.back().named = true;
    } else if (name == "Key" && inEntry && at({"Entry", "String", "Key"})) {
      key_ = text_;
    } else if (name == "Value" && inEntry && at({"Entry", "String", "Value"})) {
      takeString();
    } else if (name == "Key" && inEntry && at({"Entry", "Binary", "Key"})) {
      entry_->attachments.push_back(text_);
    } else if (name == "History" && entry_ && history_ > 0) {
      --history_;
    } else if (name == "Entry" && entry_ && history_ == 0 && at({"Group", "Entry"})) {
      TakeKeePassOtp(*entry_);
      data_.entries.push_back(std::move(*entry_));
      entry_.reset();
    } else if (name == "Group" && !groups_.empty() && (at({"Root", "Group"}) || at({"Group", "Group"}))) {
      groups_.pop_back();
    }
    BurnString(text_);
    stack_.pop_back();
    capture_ = !stack_.empty();
  }

  void decodeProtected() {
    if (!opts_.stream) return;  // a plain export: the text is the value
    auto bytes = DecodeBase64Lenient(text_);
    if (!bytes) return fail("damaged database: a protected value is not base64");
    opts_.stream->Apply(bytes->data(), bytes->size());
    BurnString(text_);
    text_.assign(bytes->begin(), bytes->end());
    Burn(*bytes);
  }

  void takeString() {
    ImportedEntry& e = *entry_;
    const std::string& k = key_;
    if (k == "Title") e.title = text_;
    else if (k == "UserName") e.username = text_;
    else if (k == "Password") e.password = text_;
    else if (k == "URL") {
      if (!Trim(text_).empty()) e.urls.insert(e.urls.begin(), Trim(text_));
    } else if (k == "Notes") e.notes = text_;
    else if ((k == "KP2A_URL" || StartsWith(k, "KP2A_URL_")) && !Trim(text_).empty()) e.urls.push_back(Trim(text_));
    else e.fields.emplace_back(k, text_);
    BurnString(key_);
  }

  const KeePassXmlOptions& opts_;
  XML_Parser parser_ = nullptr;
  Error err_;
  ImportedData data_;
  std::vector<std::string> stack_;
  std::vector<GroupFrame> groups_;
  std::unique_ptr<ImportedEntry> entry_;
  int history_ = 0;
  std::string text_, key_;
  bool capture_ = false;
  bool protected_ = false;
  bool sawRoot_ = false;
  std::string recycleBin_;
  bool recycleEnabled_ = true;
};

std::string takeField(ImportedEntry& e, std::string_view key, bool* found = nullptr) {
  for (auto it = e.fields.begin(); it != e.fields.end(); ++it) {
    if (it->first == key) {
      std::string v = std::move(it->second);
      BurnString(it->first);
      e.fields.erase(it);
      if (found) *found = true;
      return v;
    }
  }
  if (found) *found = false;
  return {};
}

int number(const std::string& s, int fallback) {
  try {
    const int v = std::stoi(s);
    return v > 0 && v < 1000000 ? v : fallback;
  } catch (...) {
    return fallback;
  }
}

std::string issuerOf(const ImportedEntry& e) { return e.title; }

}  // namespace

bool LooksLikeKeePassXml(std::string_view head) {
  head = StripBom(head);
  return head.find("<KeePassFile") != std::string_view::npos;
}

Result<ImportedData> ParseKeePassXml(std::string_view xml, const KeePassXmlOptions& options) {
  Reader r(options);
  auto res = r.Run(StripBom(xml));
  if (res.ok()) res.value.format = "KeePass XML";
  return res;
}

void TakeKeePassOtp(ImportedEntry& e) {
  bool found = false;
  std::string otp = takeField(e, "otp", &found);
  if (found && !Trim(otp).empty()) {
    // KeePassXC keeps a complete otpauth URI; older versions a bare seed.
    std::string uri = ToOtpAuthUri(otp, {}, issuerOf(e), e.username);
    if (!uri.empty()) {
      e.totp = std::move(uri);
      BurnString(otp);
      return;
    }
    e.fields.emplace_back("otp", otp);
    BurnString(otp);
    return;
  }
  // The older pair: a base32 seed, and "period;digits" where digits may be "S" for Steam.
  std::string seed = takeField(e, "TOTP Seed", &found);
  if (found) {
    std::string settings = takeField(e, "TOTP Settings");
    OtpParams p;
    if (auto semi = settings.find(';'); semi != std::string::npos) {
      p.period = number(settings.substr(0, semi), 30);
      const std::string d = Trim(settings.substr(semi + 1));
      if (d == "S") p.steam = true;
      else p.digits = number(d, 6);
    }
    e.totp = ToOtpAuthUri(seed, p, issuerOf(e), e.username);
    if (e.totp.empty()) e.fields.emplace_back("TOTP Seed", seed);
    BurnString(seed);
    return;
  }
  // KeePass 2.47 and later: TimeOtp-Secret-Base32 (or -Secret / -Secret-Hex, kept as fields
  // since they are not base32), with optional length, period and algorithm.
  seed = takeField(e, "TimeOtp-Secret-Base32", &found);
  if (found) {
    OtpParams p;
    p.digits = number(takeField(e, "TimeOtp-Length"), 6);
    p.period = number(takeField(e, "TimeOtp-Period"), 30);
    const std::string alg = takeField(e, "TimeOtp-Algorithm");
    if (alg == "HMAC-SHA-256") p.algorithm = "SHA256";
    else if (alg == "HMAC-SHA-512") p.algorithm = "SHA512";
    e.totp = ToOtpAuthUri(seed, p, issuerOf(e), e.username);
    if (e.totp.empty()) e.fields.emplace_back("TimeOtp-Secret-Base32", seed);
    BurnString(seed);
  }
}

}  // namespace keyfern::import
