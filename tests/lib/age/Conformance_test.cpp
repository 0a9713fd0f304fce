// SPDX-License-Identifier: GPL-3.0-or-later
// Runs every age conformance vector and checks the outcome class, the released plaintext, and
// byte-exact round trips of the header and the payload.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "age/Age.h"
#include "age/PayloadWriter.h"

using namespace keyfern;
using namespace keyfern::age;
namespace fs = std::filesystem;

namespace {

struct Vector {
  std::string name;
  std::multimap<std::string, std::string> fields;
  std::string body;  // the age file under test (inflated)
};

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(k[p[i] >> 4]);
    s.push_back(k[p[i] & 15]);
  }
  return s;
}

Bytes unhex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

std::string sha256Hex(const Bytes& b) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::string inflate(const std::string& in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::runtime_error("inflateInit");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[1 << 16];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = ::inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("inflate failed");
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

Vector load(const fs::path& p) {
  std::string raw = test::ReadText(p);
  Vector v;
  v.name = p.filename().string();
  std::size_t split = raw.find("\n\n");
  if (split == std::string::npos) throw std::runtime_error("no blank line in " + v.name);
  std::string head = raw.substr(0, split + 1);
  v.body = raw.substr(split + 2);
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t nl = head.find('\n', pos);
    std::string line = head.substr(pos, nl - pos);
    pos = nl + 1;
    std::size_t c = line.find(": ");
    if (c == std::string::npos) throw std::runtime_error("bad header line in " + v.name);
    v.fields.emplace(line.substr(0, c), line.substr(c + 2));
  }
  for (const auto& [k, _] : v.fields) {
    static const std::vector<std::string> known = {"expect", "payload", "file key", "identity", "passphrase", "armored", "compressed", "comment"};
    if (std::find(known.begin(), known.end(), k) == known.end()) throw std::runtime_error("unknown key " + k + " in " + v.name);
  }
  if (v.fields.count("compressed")) v.body = inflate(v.body);
  return v;
}

std::string field(const Vector& v, const std::string& k) {
  auto it = v.fields.find(k);
  return it == v.fields.end() ? "" : it->second;
}

std::vector<std::string> vectorNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(test::VectorsDir() / "age"))
    if (e.path().filename() != "README.md") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const char* className(Failure f) {
  switch (f) {
    case Failure::None: return "success";
    case Failure::Armor: return "armor failure";
    case Failure::Header: return "header failure";
    case Failure::NoMatch: return "no match";
    case Failure::Mac: return "HMAC failure";
    case Failure::Payload: return "payload failure";
  }
  return "?";
}

class AgeVector : public ::testing::TestWithParam<std::string> {};

TEST_P(AgeVector, ProducesExpectedOutcome) {
  Vector v = load(test::VectorsDir() / "age" / GetParam());
  std::vector<std::shared_ptr<Identity>> ids;
  for (auto [it, end] = v.fields.equal_range("identity"); it != end; ++it) {
    auto id = KeyIdentity::Parse(it->second);
    ASSERT_TRUE(id.ok()) << id.err.Message();
    ids.push_back(*id);
  }
  for (auto [it, end] = v.fields.equal_range("passphrase"); it != end; ++it) {
    auto id = ScryptIdentity::New(it->second);
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }

  Failure failure = Failure::None;
  Bytes released;
  std::string file = v.body;
  if (field(v, "armored") == "yes") {
    Result<Bytes> d = Armor::Decode(file);
    if (!d) failure = Failure::Armor;
    else file.assign(d->begin(), d->end());
  }
  if (failure == Failure::None) {
    MemoryReader in(file);
    auto dec = Decryptor::New(in, ids, &failure);
    if (dec) {
      std::uint8_t buf[10000];  // not a multiple of the chunk size on purpose
      for (;;) {
        auto r = (*dec)->Read(buf, sizeof buf);
        if (!r) {
          failure = Failure::Payload;
          break;
        }
        if (*r == 0) break;
        released.insert(released.end(), buf, buf + *r);
      }
    } else {
      EXPECT_NE(failure, Failure::None) << dec.err.Message();
    }
  }
  EXPECT_EQ(className(failure), field(v, "expect")) << field(v, "comment");
  if (v.fields.count("payload")) EXPECT_EQ(sha256Hex(released), field(v, "payload"));
  else EXPECT_TRUE(released.empty());

  // Round trips: the header re-serialises to its bytes; the payload re-encrypts identically.
  if (field(v, "armored") != "yes" && field(v, "expect") != "header failure") {
    std::size_t consumed = 0;
    auto h = Header::Parse(file, &consumed);
    ASSERT_TRUE(h.ok()) << h.err.Message();
    EXPECT_EQ(h->Serialize(), file.substr(0, consumed));
    if (field(v, "expect") == "success") {
      SecretBytes fileKey(unhex(field(v, "file key")));
      Bytes again;
      MemoryWriter out(again);
      auto w = PayloadWriter::New(out, fileKey, reinterpret_cast<const std::uint8_t*>(file.data() + consumed));
      ASSERT_TRUE(w.ok());
      ASSERT_FALSE((*w)->Write(released.data(), released.size()));
      ASSERT_FALSE((*w)->Close());
      EXPECT_TRUE(std::string(again.begin(), again.end()) == file.substr(consumed)) << "payload differs";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, AgeVector, ::testing::ValuesIn(vectorNames()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

TEST(AgeVectors, AllPresent) { EXPECT_EQ(vectorNames().size(), 143u); }

}  // namespace
