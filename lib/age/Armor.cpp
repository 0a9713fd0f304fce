// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/Armor.h"

#include "age/Base64.h"

namespace keyfern::age {

namespace {

constexpr std::size_t kLineChars = 64;
constexpr std::size_t kMaxWhitespace = 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

Error armorError(const std::string& why) { return Error::New("invalid armor: " + why); }

}  // namespace

bool Armor::IsArmored(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && i < kMaxWhitespace && isSpace(data[i])) ++i;
  return data.substr(i, kArmorBegin.size()) == kArmorBegin;
}

std::string Armor::Encode(const std::uint8_t* p, std::size_t n) {
  std::string out(kArmorBegin);
  out += '\n';
  std::string b64 = Base64EncodePadded(p, n);
  for (std::size_t i = 0; i < b64.size(); i += kLineChars) {
    out.append(b64, i, kLineChars);
    out += '\n';
  }
  out += kArmorEnd;
  out += '\n';
  return out;
}

Result<Bytes> Armor::Decode(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && isSpace(text[pos])) {
    if (++pos > kMaxWhitespace) return armorError("too much leading whitespace");
  }
  // Takes the next line without its LF or CRLF; eol tells whether a line end was present.
  auto nextLine = [&](std::string_view& line, bool& eol) {
    if (pos >= text.size()) return false;
    std::size_t nl = text.find('\n', pos);
    eol = nl != std::string_view::npos;
    std::size_t end = eol ? nl : text.size();
    line = text.substr(pos, end - pos);
    pos = eol ? nl + 1 : text.size();
    if (eol && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  };
  std::string_view line;
  bool eol = false;
  if (!nextLine(line, eol) || line != kArmorBegin) return armorError("missing BEGIN line");
  if (!eol) return armorError("missing END line");
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  bool last = false;
  for (;;) {
    if (!nextLine(line, eol)) return armorError("missing END line");
    if (line == kArmorEnd) break;
    if (last) return armorError("data after the last line");
    if (!eol) return armorError("missing END line");
    if (line.empty()) return armorError("empty line");
    if (line.size() > kLineChars) return armorError("line too long");
    if (line.size() < kLineChars || line.back() == '=') last = true;
    if (!Base64DecodePadded(line, out)) return armorError("invalid base64");
  }
  std::size_t trailing = text.size() - pos;
  if (trailing > kMaxWhitespace) return armorError("too much trailing data");
  for (; pos < text.size(); ++pos)
    if (!isSpace(text[pos])) return armorError("trailing data after END line");
  return out;
}

}  // namespace keyfern::age
