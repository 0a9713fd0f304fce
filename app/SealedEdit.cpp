// SPDX-License-Identifier: GPL-3.0-or-later
#include "SealedEdit.h"

#include <cstring>

#include "lib/ScopeGuard.h"
#include "lib/age/Age.h"
#include "lib/age/KeyIdentity.h"

namespace keyfern::app {

namespace {

// The sealed payload: fields "<name> <length>\n<bytes>\n", the text last. Lengths, not
// separators, so paths and text may hold any byte.
constexpr std::string_view kMagic = "keyfern-edit v1\n";

std::size_t fieldSize(std::string_view name, std::size_t n) { return name.size() + std::to_string(n).size() + n + 3; }

// Appends within the capacity reserved beforehand, so the buffer never moves.
void putField(Bytes& out, std::string_view name, const std::uint8_t* data, std::size_t n) {
  const std::string head = std::string(name) + " " + std::to_string(n) + "\n";
  const std::size_t at = out.size();
  out.resize(at + head.size() + n + 1);
  std::memcpy(out.data() + at, head.data(), head.size());
  if (n) std::memcpy(out.data() + at + head.size(), data, n);
  out[at + head.size() + n] = '\n';
}
void putField(Bytes& out, std::string_view name, const std::string& value) {
  putField(out, name, reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
}

// Reads the next field; false at the end or on a malformed field.
bool nextField(const Bytes& in, std::size_t& at, std::string& name, std::size_t& start, std::size_t& n) {
  const auto* p = in.data();
  std::size_t sp = at;
  while (sp < in.size() && p[sp] != ' ' && p[sp] != '\n') ++sp;
  if (sp >= in.size() || p[sp] != ' ') return false;
  name.assign(reinterpret_cast<const char*>(p + at), sp - at);
  std::size_t lf = sp + 1;
  n = 0;
  if (lf >= in.size() || p[lf] == '\n') return false;
  for (; lf < in.size() && p[lf] != '\n'; ++lf) {
    if (p[lf] < '0' || p[lf] > '9' || n > (std::size_t{1} << 40)) return false;
    n = n * 10 + static_cast<std::size_t>(p[lf] - '0');
  }
  if (lf >= in.size()) return false;
  start = lf + 1;
  if (n > in.size() - start || start + n >= in.size() || p[start + n] != '\n') return false;
  at = start + n + 1;
  return true;
}

}  // namespace

Result<SealedEdit> SealedEdit::Seal(const EditContent& content, const std::vector<std::string>& ownRecipients) {
  SealedEdit sealed;
  std::vector<std::shared_ptr<age::Recipient>> recipients;
  for (const std::string& r : ownRecipients) {
    auto parsed = age::KeyRecipient::Parse(r);
    if (!parsed) return Error::Wrap("sealing the unsaved edit", parsed.err);
    recipients.push_back(*parsed);
  }
  if (recipients.empty()) {
    auto oneTime = age::KeyIdentity::Generate(age::KeyType::Hybrid);
    if (!oneTime) return Error::Wrap("sealing the unsaved edit", oneTime.err);
    sealed.oneTime_ = *oneTime;
    recipients.push_back(sealed.oneTime_->Recipient());
  }

  Bytes payload;
  auto wipe = ScopeExit([&] { Burn(payload); });
  std::size_t size = kMagic.size() + fieldSize("path", content.path.size()) + fieldSize("new", 1) +
                     fieldSize("mode", content.mode.size()) + fieldSize("name", content.fileName.size()) +
                     fieldSize("text", content.text.size());
  for (const std::string& t : content.ticked) size += fieldSize("tick", t.size());
  payload.reserve(size);  // no reallocation leaves a copy of the text behind
  payload.resize(kMagic.size());
  std::memcpy(payload.data(), kMagic.data(), kMagic.size());
  putField(payload, "path", content.path);
  putField(payload, "new", std::string(content.isNew ? "1" : "0"));
  putField(payload, "mode", content.mode);
  putField(payload, "name", content.fileName);
  for (const std::string& t : content.ticked) putField(payload, "tick", t);
  putField(payload, "text", content.text.data(), content.text.size());

  auto file = age::Encrypt(payload.data(), payload.size(), recipients);
  if (!file) return Error::Wrap("sealing the unsaved edit", file.err);
  sealed.file_ = std::move(*file);
  return sealed;
}

Result<std::unique_ptr<EditContent>> SealedEdit::Open(const ProviderPtr& ageProvider) const {
  Result<Bytes> plain = Error::New("the identity that sealed the unsaved edit is locked");
  if (oneTime_) plain = age::Decrypt(file_.data(), file_.size(), {oneTime_});
  else if (ageProvider) plain = ageProvider->Decrypt(std::string(), file_);
  if (!plain) return plain.err;
  Bytes payload = std::move(*plain);
  auto wipe = ScopeExit([&] { Burn(payload); });

  if (payload.size() < kMagic.size() || std::memcmp(payload.data(), kMagic.data(), kMagic.size()) != 0)
    return Error::New("the sealed edit is not in the expected form");
  auto out = std::make_unique<EditContent>();
  std::size_t at = kMagic.size();
  std::string name;
  std::size_t start = 0, n = 0;
  bool hasText = false;
  while (at < payload.size()) {
    if (!nextField(payload, at, name, start, n)) return Error::New("the sealed edit is not in the expected form");
    const std::string value(reinterpret_cast<const char*>(payload.data() + start), name == "text" ? 0 : n);
    if (name == "path") out->path = value;
    else if (name == "new") out->isNew = value == "1";
    else if (name == "mode") out->mode = value;
    else if (name == "name") out->fileName = value;
    else if (name == "tick") out->ticked.push_back(value);
    else if (name == "text") {
      out->text.assign(payload.begin() + static_cast<std::ptrdiff_t>(start),
                       payload.begin() + static_cast<std::ptrdiff_t>(start + n));
      hasText = true;
    }
  }
  if (!hasText) return Error::New("the sealed edit is not in the expected form");
  return out;
}

}  // namespace keyfern::app
