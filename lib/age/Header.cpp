// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/Header.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "age/Base64.h"
#include "age/Crypto.h"

namespace keyfern::age {

namespace {

constexpr std::size_t kBodyLineChars = 64;
constexpr std::size_t kMaxArguments = 65536;

Error malformed(const std::string& why) { return Error::New("malformed age header: " + why); }

bool isArgumentByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7e;
}

// Whether every byte lies in 0x21..0x7E, eight at a time: a hybrid recipient's header carries
// tens of kilobytes of arguments. Below 0x80, adding 0x5F sets a byte's top bit exactly when it
// is at least 0x21, and adding 0x01 exactly when it is 0x7F; neither sum carries into the next byte.
bool allArgumentBytes(std::string_view s) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & kHigh) != 0 || ((w + 0x5f5f5f5f5f5f5f5full) & kHigh) != kHigh || ((w + 0x0101010101010101ull) & kHigh) != 0)
      return false;
  }
  for (; i < s.size(); ++i)
    if (!isArgumentByte(s[i])) return false;
  return true;
}

Result<std::array<std::uint8_t, 32>> computeMac(const SecretBytes& fileKey, const std::string& macInput) {
  Result<SecretBytes> key = HkdfSha256(fileKey.data(), fileKey.size(), nullptr, 0, "header");
  if (!key) return key.err;
  return HmacSha256(key->data(), key->size(), reinterpret_cast<const std::uint8_t*>(macInput.data()), macInput.size());
}

}  // namespace

Result<Header> Header::Parse(std::string_view data, std::size_t* consumed) {
  if (data.size() > kMaxHeaderSize) data = data.substr(0, kMaxHeaderSize + 1);
  std::size_t pos = 0;
  // Takes the next LF-terminated line (without its LF); false at the end of the input.
  auto nextLine = [&](std::string_view& line) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos || nl > kMaxHeaderSize) return false;
    line = data.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };

  if (data.empty()) return malformed("empty input");
  std::string_view line;
  if (!nextLine(line)) {
    if (data.size() < kVersionLine.size() - 1 && kVersionLine.substr(0, data.size()) == data) return malformed("truncated");
    return malformed("unknown version line");
  }
  if (line != kVersionLine.substr(0, kVersionLine.size() - 1)) return malformed("unknown version line");

  Header h;
  std::size_t totalArgs = 0;
  for (;;) {
    if (data.substr(pos, 3) == "---") {
      if (!nextLine(line)) return malformed("truncated MAC line");
      if (line.size() != 3 + 1 + 43 || line[3] != ' ') return malformed("invalid MAC line");
      std::optional<Bytes> mac = Base64DecodeRaw(line.substr(4));
      if (!mac || mac->size() != 32) return malformed("invalid MAC encoding");
      std::copy(mac->begin(), mac->end(), h.mac.begin());
      break;
    }
    if (pos >= data.size()) return malformed("truncated");
    if (!nextLine(line)) return malformed("truncated stanza");
    if (line.substr(0, 3) != "-> ") return malformed("expected a stanza or the MAC line");
    if (h.stanzas.size() >= kMaxStanzas) return malformed("too many stanzas");
    Stanza s;
    std::string_view rest = line.substr(3);
    bool first = true;
    for (;;) {
      std::size_t sp = rest.find(' ');
      std::string_view arg = rest.substr(0, sp);
      if (arg.empty()) return malformed("empty stanza argument");
      if (!allArgumentBytes(arg)) return malformed("invalid character in stanza argument");
      if (++totalArgs > kMaxArguments) return malformed("too many stanza arguments");
      if (first) {
        s.type = std::string(arg);
        first = false;
      } else {
        s.args.emplace_back(arg);
      }
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    for (;;) {
      if (!nextLine(line)) return malformed("truncated stanza body");
      if (line.size() > kBodyLineChars) return malformed("stanza body line too long");
      std::optional<Bytes> chunk = Base64DecodeRaw(line);
      if (!chunk) return malformed("invalid stanza body (or stanza ended without a short line)");
      s.body.insert(s.body.end(), chunk->begin(), chunk->end());
      if (line.size() < kBodyLineChars) break;
    }
    h.stanzas.push_back(std::move(s));
  }
  if (h.stanzas.empty()) return malformed("no recipient stanzas");
  if (consumed) *consumed = pos;
  return h;
}

namespace {

// Where the header in text ends (through the LF of its "---" line), or 0 while that line is not
// in text. lineStart is where the next line begins, kept between calls on a growing text.
std::size_t headerEnd(std::string_view text, std::size_t& lineStart) {
  for (;;) {
    const std::size_t nl = text.find('\n', lineStart);
    if (nl == std::string_view::npos) return 0;
    if (text.compare(lineStart, 3, "---") == 0) return nl + 1;
    lineStart = nl + 1;
  }
}

bool versionPrefixMatches(std::string_view text) {
  const std::size_t cmp = std::min(text.size(), kVersionLine.size());
  return text.compare(0, cmp, kVersionLine.substr(0, cmp)) == 0;
}

constexpr std::size_t kBlock = 4096;

}  // namespace

Result<Header> Header::Read(ByteReader& in, Bytes* leftover) {
  // Bytes already in memory are parsed where they are, and the reader is left just past the
  // header: nothing is copied, and nothing is read beyond the header. The same limits and
  // errors as for a stream.
  if (auto* mem = dynamic_cast<MemoryReader*>(&in)) {
    const std::string_view rest = mem->Rest();
    if (!versionPrefixMatches(rest)) return malformed("unknown version line");
    // A stream gives up once more than kMaxHeaderSize bytes came without the "---" line.
    const std::string_view seen = rest.substr(0, kMaxHeaderSize + kBlock);
    std::size_t lineStart = 0;
    const std::size_t end = headerEnd(seen, lineStart);
    if (end == 0 && rest.size() > kMaxHeaderSize) return malformed("header too large");
    std::size_t consumed = 0;
    Result<Header> h = Parse(end ? rest.substr(0, end) : rest, &consumed);
    if (!h) return h.err;
    mem->Skip(consumed);
    if (leftover) leftover->clear();
    return h;
  }

  // Blocks grow with what has been read: a hybrid header runs to tens of kilobytes, and a
  // read costs a system call.
  constexpr std::size_t kMaxBlock = 64 * 1024;
  std::string buf;
  std::size_t lineStart = 0, end = 0;
  bool eof = false;
  while ((end = headerEnd(buf, lineStart)) == 0) {
    if (eof) break;
    if (buf.size() > kMaxHeaderSize) return malformed("header too large");
    std::size_t old = buf.size();
    // At most kMaxHeaderSize plus one small block in all.
    const std::size_t block = std::min(std::clamp(old, kBlock, kMaxBlock), kMaxHeaderSize + kBlock - old);
    buf.resize(old + block);
    Result<std::size_t> r = in.Read(reinterpret_cast<std::uint8_t*>(buf.data() + old), block);
    if (!r) return Error::Wrap("read age header", r.err);
    buf.resize(old + *r);
    if (*r == 0) eof = true;
    // Refuse something that is not an age file before reading further.
    if (!versionPrefixMatches(buf)) return malformed("unknown version line");
  }
  std::size_t consumed = 0;
  Result<Header> h = Parse(end ? std::string_view(buf).substr(0, end) : std::string_view(buf), &consumed);
  if (!h) return h.err;
  if (leftover) leftover->assign(buf.begin() + static_cast<std::ptrdiff_t>(consumed), buf.end());
  return h;
}

Result<Header> Header::ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", path, errno);
  FdReader reader(fd, path);
  Result<Header> h = Read(reader, nullptr);
  ::close(fd);
  return h;
}

std::string Header::MacInput() const {
  std::string out(kVersionLine);
  for (const Stanza& s : stanzas) {
    out += "-> ";
    out += s.type;
    for (const auto& a : s.args) {
      out += ' ';
      out += a;
    }
    out += '\n';
    std::string b64 = Base64EncodeRaw(s.body);
    std::size_t i = 0;
    for (; i + kBodyLineChars <= b64.size(); i += kBodyLineChars) {
      out.append(b64, i, kBodyLineChars);
      out += '\n';
    }
    out.append(b64, i, std::string::npos);
    out += '\n';
  }
  out += "---";
  return out;
}

std::string Header::Serialize() const {
  std::string out = MacInput();
  out += ' ';
  out += Base64EncodeRaw(mac.data(), mac.size());
  out += '\n';
  return out;
}

Error Header::Seal(const SecretBytes& fileKey) {
  Result<std::array<std::uint8_t, 32>> m = computeMac(fileKey, MacInput());
  if (!m) return m.err;
  mac = *m;
  return {};
}

Error Header::VerifyMac(const SecretBytes& fileKey) const {
  Result<std::array<std::uint8_t, 32>> m = computeMac(fileKey, MacInput());
  if (!m) return m.err;
  if (!ConstantTimeEqual(m->data(), mac.data(), mac.size())) return Error::New("bad header MAC");
  return {};
}

}  // namespace keyfern::age
