// SPDX-License-Identifier: GPL-3.0-or-later
// Encryption and decryption end to end: the payload's integrity, the recipient types, label
// rules and the extension point.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "age/Age.h"
#include "age/PayloadReader.h"
#include "age/PayloadWriter.h"

using namespace keyfern;
using namespace keyfern::age;

namespace {

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 65536) & 0xff);
  return b;
}

std::shared_ptr<X25519Identity> newIdentity() {
  auto id = X25519Identity::GenerateNew();
  EXPECT_TRUE(id.ok());
  return *id;
}

struct Streamed {
  Bytes released;
  Failure failure = Failure::None;
};

// A reader that is not a MemoryReader (the header and chunks are read into the decryptor's own
// buffers, as from a file), though it knows what is left like one.
class Stream : public ByteReader {
 public:
  explicit Stream(MemoryReader& in) : in_(in) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override { return in_.Read(buf, n); }
  std::optional<std::size_t> Remaining() const override { return in_.Remaining(); }

 private:
  MemoryReader& in_;
};

// Decrypts with the streaming API, recording what it hands out. Reads smaller than a chunk go
// through the reader's own chunk buffer; larger ones receive whole chunks directly. The file is
// read in place from memory, or streamed.
Streamed decryptStreaming(const Bytes& file, const std::shared_ptr<Identity>& id, std::size_t readSize = 7000,
                          bool streamed = false) {
  Streamed s;
  MemoryReader mem(file.data(), file.size());
  Stream stream(mem);
  ByteReader& in = streamed ? static_cast<ByteReader&>(stream) : mem;
  auto dec = Decryptor::New(in, {id}, &s.failure);
  if (!dec) return s;
  Bytes buf(readSize);
  for (;;) {
    auto r = (*dec)->Read(buf.data(), buf.size());
    if (!r) {
      s.failure = Failure::Payload;
      return s;
    }
    if (*r == 0) return s;
    s.released.insert(s.released.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
  }
}

std::size_t headerSize(const Bytes& file) {
  std::size_t consumed = 0;
  EXPECT_TRUE(Header::Parse(std::string(file.begin(), file.end()), &consumed).ok());
  return consumed;
}

TEST(Payload, RoundTripsAtChunkBoundaries) {
  auto id = newIdentity();
  for (std::size_t n : {0ul, 1ul, 65535ul, 65536ul, 65537ul, 131072ul, 200000ul}) {
    Bytes plain = pattern(n);
    auto ct = Encrypt(plain.data(), plain.size(), {id->Recipient()});
    ASSERT_TRUE(ct.ok()) << ct.err.Message();
    std::size_t chunks = std::max<std::size_t>(1, (n + 65535) / 65536);
    EXPECT_EQ(ct->size(), headerSize(*ct) + 16 + n + 16 * chunks) << n;
    auto pt = Decrypt(ct->data(), ct->size(), {id});
    ASSERT_TRUE(pt.ok()) << n << ": " << pt.err.Message();
    EXPECT_EQ(*pt, plain);
    for (bool streamed : {false, true})
      for (std::size_t readSize : {1ul, 7000ul, 65536ul, 65537ul, 1ul << 20})
        EXPECT_EQ(decryptStreaming(*ct, id, readSize, streamed).released, plain)
            << n << " read " << readSize << (streamed ? " streamed" : " in memory");
  }
}

// The payload does not depend on how the plaintext is handed to the writer: whole chunks taken
// straight from a large write seal exactly as chunks gathered from small ones.
TEST(Payload, WritePatternsGiveTheSameBytes) {
  const SecretBytes key(Bytes(16, 7));
  const std::uint8_t nonce[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes plain = pattern(3 * 65536 + 100);
  auto seal = [&](const std::vector<std::size_t>& pieces) {
    Bytes out;
    MemoryWriter sink(out);
    auto w = PayloadWriter::New(sink, key, nonce);
    EXPECT_TRUE(w.ok());
    std::size_t at = 0;
    for (std::size_t i = 0; at < plain.size(); ++i) {
      const std::size_t k = std::min(pieces[i % pieces.size()], plain.size() - at);
      EXPECT_FALSE((*w)->Write(plain.data() + at, k));
      at += k;
    }
    EXPECT_FALSE((*w)->Close());
    return out;
  };
  const Bytes reference = seal({1000});
  EXPECT_EQ(reference.size(), 16 + plain.size() + 4 * 16);
  for (const auto& pieces : std::vector<std::vector<std::size_t>>{{plain.size()}, {65536}, {65537}, {65535, 1, 200000}, {1, 131072}})
    EXPECT_EQ(seal(pieces), reference) << pieces[0];
  MemoryReader in(reference.data(), reference.size());
  auto r = PayloadReader::New(in, key);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->PlaintextSize(), plain.size());
}

TEST(Payload, DetectsTruncationExtensionReorderingAndTampering) {
  auto id = newIdentity();
  Bytes plain = pattern(3 * 65536 + 100);
  auto ct = Encrypt(plain.data(), plain.size(), {id->Recipient()});
  ASSERT_TRUE(ct.ok());
  const std::size_t start = headerSize(*ct) + 16;
  const std::size_t full = 65536 + 16;
  struct Case {
    const char* name;
    Bytes file;
    std::size_t releasedChunks;  // authenticated chunks that may go out before the error
  };
  std::vector<Case> cases;
  for (std::size_t cut : {start, start + 1, start + full, start + full + 15, start + 2 * full, ct->size() - 1})
    cases.push_back({"truncated", Bytes(ct->begin(), ct->begin() + static_cast<long>(cut)), (cut - start) / full});
  Bytes extended = *ct;
  extended.push_back(0);
  cases.push_back({"extended by a byte", extended, 3});
  Bytes doubled = *ct;
  doubled.insert(doubled.end(), ct->begin() + static_cast<long>(start), ct->begin() + static_cast<long>(start + full));
  cases.push_back({"extended by a chunk", doubled, 3});
  Bytes swapped = *ct;
  std::swap_ranges(swapped.begin() + static_cast<long>(start), swapped.begin() + static_cast<long>(start + full),
                   swapped.begin() + static_cast<long>(start + full));
  cases.push_back({"chunks reordered", swapped, 0});
  for (std::size_t at : {start, start + full - 1, start + full + 7, ct->size() - 1}) {
    Bytes flipped = *ct;
    flipped[at] ^= 0x01;
    cases.push_back({"bit flipped", flipped, (at - start) / full});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pt = Decrypt(c.file.data(), c.file.size(), {id});
    EXPECT_FALSE(pt.ok());
    EXPECT_TRUE(pt.value.empty());
    for (bool streamed : {false, true}) {
      for (std::size_t readSize : {7000ul, 1ul << 20}) {
        SCOPED_TRACE(std::to_string(readSize) + (streamed ? " streamed" : " in memory"));
        Streamed s = decryptStreaming(c.file, id, readSize, streamed);
        EXPECT_EQ(s.failure, c.file.size() < start ? Failure::Header : Failure::Payload);
        // Only whole authenticated chunks, and only correct plaintext, are ever handed out.
        EXPECT_LE(s.released.size(), c.releasedChunks * 65536);
        EXPECT_TRUE(std::equal(s.released.begin(), s.released.end(), plain.begin()));
      }
    }
  }
}

TEST(Recipients, X25519RoundTripAndWrongIdentity) {
  auto a = newIdentity(), b = newIdentity(), c = newIdentity();
  Bytes plain = pattern(1000);
  auto ct = Encrypt(plain.data(), plain.size(), {a->Recipient(), b->Recipient()});
  ASSERT_TRUE(ct.ok());
  EXPECT_EQ(*Decrypt(ct->data(), ct->size(), {b}), plain);
  EXPECT_EQ(*Decrypt(ct->data(), ct->size(), {c, a}), plain);
  Failure f = Failure::None;
  auto miss = Decrypt(ct->data(), ct->size(), {c}, &f);
  EXPECT_FALSE(miss.ok());
  EXPECT_EQ(f, Failure::NoMatch);
  // Native stanzas name nobody: no recipient string appears in the header.
  std::string text(ct->begin(), ct->end());
  EXPECT_EQ(text.find("age1"), std::string::npos);
}

TEST(Recipients, ArmouredRoundTrip) {
  auto id = newIdentity();
  Bytes plain = pattern(5000);
  auto ct = Encrypt(plain.data(), plain.size(), {id->Recipient()}, true);
  ASSERT_TRUE(ct.ok());
  EXPECT_EQ(std::string(ct->begin(), ct->begin() + 34), std::string(kArmorBegin));
  auto pt = Decrypt(ct->data(), ct->size(), {id});
  ASSERT_TRUE(pt.ok()) << pt.err.Message();
  EXPECT_EQ(*pt, plain);
}

TEST(Recipients, ScryptWorkFactorAndMaximum) {
  auto r = ScryptRecipient::New("correct horse");
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE((*r)->SetWorkFactor(12));
  EXPECT_TRUE((*r)->SetWorkFactor(0));
  EXPECT_TRUE((*r)->SetWorkFactor(31));
  Bytes plain = pattern(100);
  auto ct = Encrypt(plain.data(), plain.size(), {*r});
  ASSERT_TRUE(ct.ok());
  auto h = Header::Parse(std::string(ct->begin(), ct->end()));
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->stanzas.size(), 1u);
  EXPECT_EQ(h->stanzas[0].type, "scrypt");
  EXPECT_EQ(h->stanzas[0].args.at(1), "12");

  auto right = ScryptIdentity::New("correct horse");
  EXPECT_EQ(*Decrypt(ct->data(), ct->size(), {*right}), plain);
  auto wrong = ScryptIdentity::New("battery staple");
  Failure f = Failure::None;
  EXPECT_FALSE(Decrypt(ct->data(), ct->size(), {*wrong}, &f).ok());
  EXPECT_EQ(f, Failure::NoMatch);
  ASSERT_FALSE((*right)->SetMaxWorkFactor(11));
  auto tooHard = Decrypt(ct->data(), ct->size(), {*right}, &f);
  EXPECT_FALSE(tooHard.ok());
  EXPECT_EQ(f, Failure::Header);
  EXPECT_NE(tooHard.err.Message().find("work factor"), std::string::npos);
  EXPECT_FALSE(ScryptRecipient::New("").ok());
}

// A recipient type of our own, through the extension point.
class NamingRecipient : public Recipient {
 public:
  NamingRecipient(std::vector<std::string> names, std::vector<std::string> labels)
      : names_(std::move(names)), labels_(std::move(labels)) {}
  Result<std::vector<Stanza>> Wrap(const SecretBytes&) const override {
    return std::vector<Stanza>{Stanza{"keyfern", names_, ToBytes("v1")}};
  }
  std::vector<std::string> Labels() const override { return labels_; }

 private:
  std::vector<std::string> names_, labels_;
};

TEST(Recipients, ExtensionStanzaComesLastAndDoesNotHinderDecryption) {
  auto id = newIdentity();
  std::string name = id->Recipient()->String();
  auto ct = Encrypt(reinterpret_cast<const std::uint8_t*>("secret"), 6,
                    {id->Recipient(), std::make_shared<NamingRecipient>(std::vector<std::string>{name}, std::vector<std::string>{})});
  ASSERT_TRUE(ct.ok()) << ct.err.Message();
  std::string text(ct->begin(), ct->end());
  EXPECT_NE(text.find("\n-> keyfern " + name + "\ndjE\n---"), std::string::npos);
  auto pt = Decrypt(ct->data(), ct->size(), {id});
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(ToString(*pt), "secret");
}

TEST(Recipients, LabelSetsMustMatch) {
  auto id = newIdentity();
  auto pq = std::make_shared<NamingRecipient>(std::vector<std::string>{"x"}, std::vector<std::string>{"postquantum"});
  auto plain = std::make_shared<NamingRecipient>(std::vector<std::string>{"x"}, std::vector<std::string>{});
  auto other = std::make_shared<NamingRecipient>(std::vector<std::string>{"x"}, std::vector<std::string>{"b", "a"});
  auto same = std::make_shared<NamingRecipient>(std::vector<std::string>{"x"}, std::vector<std::string>{"a", "b"});
  const std::uint8_t m[] = {1};
  auto mixed = Encrypt(m, 1, {id->Recipient(), pq});
  ASSERT_FALSE(mixed.ok());
  EXPECT_NE(mixed.err.Message().find("can't mix post-quantum and classic recipients"), std::string::npos);
  EXPECT_FALSE(Encrypt(m, 1, {other, plain}).ok());
  EXPECT_TRUE(Encrypt(m, 1, {other, same}).ok());  // order within a set does not matter
  EXPECT_TRUE(Encrypt(m, 1, {id->Recipient(), plain}).ok());
  auto pass = ScryptRecipient::New("pw");
  ASSERT_FALSE((*pass)->SetWorkFactor(1));
  EXPECT_FALSE(Encrypt(m, 1, {*pass, id->Recipient()}).ok());
  EXPECT_FALSE(Encrypt(m, 1, {*pass, *pass}).ok());
  EXPECT_FALSE(Encrypt(m, 1, {}).ok());
}

TEST(Recipients, HybridRoundTripAndNoMixingWithClassic) {
  auto pq = KeyIdentity::Generate(KeyType::Hybrid);
  auto pq2 = KeyIdentity::Generate(KeyType::Hybrid);
  ASSERT_TRUE(pq.ok() && pq2.ok());
  auto classic = newIdentity();
  Bytes plain = pattern(70000);
  auto hint = std::make_shared<NamingRecipient>(std::vector<std::string>{"x"}, std::vector<std::string>{"postquantum"});
  auto ct = Encrypt(plain.data(), plain.size(), {(*pq)->Recipient(), (*pq2)->Recipient(), hint});
  ASSERT_TRUE(ct.ok()) << ct.err.Message();
  EXPECT_EQ(*Decrypt(ct->data(), ct->size(), {*pq2}), plain);
  Failure f = Failure::None;
  EXPECT_FALSE(Decrypt(ct->data(), ct->size(), {classic}, &f).ok());
  EXPECT_EQ(f, Failure::NoMatch);
  auto h = Header::Parse(std::string(ct->begin(), ct->end()));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->stanzas[0].type, "mlkem768x25519");
  EXPECT_EQ(h->stanzas.back().type, "keyfern");
  auto mixed = Encrypt(plain.data(), plain.size(), {(*pq)->Recipient(), classic->Recipient()});
  ASSERT_FALSE(mixed.ok());
  EXPECT_NE(mixed.err.Message().find("can't mix post-quantum and classic"), std::string::npos);
}

TEST(Recipients, InvalidCustomStanzasAreRefused) {
  auto bad = std::make_shared<NamingRecipient>(std::vector<std::string>{"two words"}, std::vector<std::string>{});
  const std::uint8_t m[] = {1};
  EXPECT_FALSE(Encrypt(m, 1, {bad}).ok());
}

TEST(IdentityFileTest, ParsesCommentsBlankLinesAndSeveralIdentities) {
  auto a = newIdentity(), b = newIdentity();
  std::string text = "# created: now\n# public key: " + a->Recipient()->String() + "\n\n" + a->String() +
                     "\n# another\n" + b->String() + "\r\n";
  auto ids = IdentityFile::Parse(text);
  ASSERT_TRUE(ids.ok()) << ids.err.Message();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0]->String(), a->String());
  EXPECT_EQ((*ids)[1]->String(), b->String());
  auto none = IdentityFile::Parse("# only a comment\n\n");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(IdentityFileTest, MalformedLineNamesItsNumberAndHidesTheKey) {
  auto a = newIdentity();
  std::string key = a->String();
  std::string broken = key;
  broken[40] = broken[40] == 'Q' ? 'P' : 'Q';
  const std::string cases[] = {broken, " " + key, key + " ", "AGE-PLUGIN-FOO-1QQQQ", "age1notanidentity"};
  for (const auto& line : cases) {
    auto ids = IdentityFile::Parse("# c\n" + key + "\n\n" + line + "\n");
    ASSERT_FALSE(ids.ok()) << line;
    EXPECT_NE(ids.err.Message().find("line 4"), std::string::npos) << ids.err.Message();
    EXPECT_EQ(ids.err.Message().find(key.substr(20, 16)), std::string::npos) << ids.err.Message();
  }
}

}  // namespace
