// SPDX-License-Identifier: GPL-3.0-or-later
// Header parsing, serialising, the MAC and reading only the header.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "age/Age.h"

using namespace keyfern;
using namespace keyfern::age;

namespace {

const std::string kMac = "--- WyJp9F/9FOZh7gJdheq2WIJcwHgYc8NIVh3ddwhrcNg\n";

std::string header(const std::string& stanzas) { return "age-encryption.org/v1\n" + stanzas + kMac; }

// Counts what a reader hands out, to prove the payload is not read.
class CountingReader : public ByteReader {
 public:
  explicit CountingReader(ByteReader& in) : in_(in) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override {
    auto r = in_.Read(buf, n);
    if (r) total += *r;
    return r;
  }
  std::size_t total = 0;

 private:
  ByteReader& in_;
};

TEST(Header, BodiesWrapAtSixtyFourAndRoundTrip) {
  Header h;
  for (std::size_t len : {0u, 2u, 32u, 48u, 96u, 100u}) {
    Stanza s;
    s.type = "example.com/t";
    s.args = {"a", "b!~"};
    s.body.assign(len, 0xab);
    h.stanzas.push_back(s);
  }
  std::string text = h.Serialize();
  // A 96-byte body: two full lines and an empty one.
  std::string b96 = Base64EncodeRaw(Bytes(96, 0xab));
  EXPECT_NE(text.find("\n" + b96.substr(0, 64) + "\n" + b96.substr(64) + "\n\n"), std::string::npos);
  std::size_t consumed = 0;
  auto back = Header::Parse(text + "payload", &consumed);
  ASSERT_TRUE(back.ok()) << back.err.Message();
  EXPECT_EQ(consumed, text.size());
  ASSERT_EQ(back->stanzas.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(back->stanzas[i].body, h.stanzas[i].body);
  EXPECT_EQ(back->Serialize(), text);
  EXPECT_NE(text.find("-> example.com/t a b!~\n\n"), std::string::npos);  // empty body = one empty line
}

TEST(Header, RejectsEveryGrammarViolation) {
  const std::string body43 = "hjabGXwSLQ9c3S6Lw2i+S2Tu2fiwQHHslbBN6B41FLE\n";
  const std::string full64 = std::string(64, 'A') + "\n";
  const std::string cases[] = {
      "",
      "age-encryption.org/v1",                                     // no LF
      "age-encryption.org/v2\n-> a\n\n" + kMac,                    // version
      "age-encryption.org/v1\r\n-> a\n\n" + kMac,                  // CRLF
      header(""),                                                  // no stanza
      header("->\n\n"),                                            // no argument
      header("-> \n\n"),                                           // empty argument
      header("-> a  b\n\n"),                                       // double space
      header("-> a \n\n"),                                         // trailing space
      header("-> a\tb\n\n"),                                       // tab
      header("-> \xc3\xa8\n\n"),                                   // non-ASCII
      header("-- a\n\n"),                                          // bad stanza prefix
      header("-> a\n" + full64),                                   // no final short line
      header("-> a\n"),                                            // no body line at all
      header("-> a\n" + std::string(65, 'A') + "\n"),              // long body line
      header("-> a\nAA==\n"),                                      // padding
      header("-> a\nAB\n"),                                        // non-canonical
      header("-> a\nA\n"),                                         // length % 4 == 1
      header("-> a\n\n\n"),                                        // two short lines
      "age-encryption.org/v1\n-> a\n" + body43 + "---  WyJp9F/9FOZh7gJdheq2WIJcwHgYc8NIVh3ddwhrcNg\n",
      "age-encryption.org/v1\n-> a\n" + body43 + "---WyJp9F/9FOZh7gJdheq2WIJcwHgYc8NIVh3ddwhrcNg\n",
      "age-encryption.org/v1\n-> a\n" + body43 + "--- WyJp9F/9FOZh7gJdheq2WIJcwHgYc8NIVh3ddwhrcNh\n",
      "age-encryption.org/v1\n-> a\n" + body43 + "--- WyJp9F/9FOZh7gJdheq2WIJcwHgYc8NIVh3ddwhrcNg \n",
      "age-encryption.org/v1\n-> a\n" + body43 + "--- WyJp9F/9FOZh7gJdheq2WIJcwHgYc8NIVh3ddwhrcNg\r\n",
      "age-encryption.org/v1\n-> a\n" + body43 + "--- WyJp9F/9FOZh7gJdheq2WIJcwHgYc8NIVh3ddwhrcN",
      "age-encryption.org/v1\n-> a\n" + body43,                    // ends inside the header
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Header::Parse(c).ok()) << testing::PrintToString(c);
    MemoryReader in(c);
    EXPECT_FALSE(Header::Read(in).ok()) << testing::PrintToString(c);
  }
  EXPECT_TRUE(Header::Parse(header("-> a\n" + body43)).ok());
}

TEST(Header, LongArgumentLinesAreAccepted) {
  std::string arg(20000, 'x');
  auto h = Header::Parse(header("-> keyfern " + arg + " " + arg + "\ndjE\n"));
  ASSERT_TRUE(h.ok()) << h.err.Message();
  EXPECT_EQ(h->stanzas[0].args.size(), 2u);
}

TEST(Header, HostileInputIsBounded) {
  // An endless argument line: refused once the header limit is passed, not read to the end.
  std::string endless = "age-encryption.org/v1\n-> " + std::string(2 * kMaxHeaderSize, 'x');
  MemoryReader mem(endless);
  CountingReader in(mem);
  auto h = Header::Read(in);
  EXPECT_FALSE(h.ok());
  EXPECT_LE(in.total, kMaxHeaderSize + 8192);
  // Not an age file: refused after the first block.
  std::string junk(1 << 20, 'x');
  MemoryReader mem2(junk);
  CountingReader in2(mem2);
  EXPECT_FALSE(Header::Read(in2).ok());
  EXPECT_LE(in2.total, 4096u);
  // The same from memory, read in place.
  MemoryReader whole(endless), whole2(junk);
  EXPECT_EQ(Header::Read(whole).err.Message(), h.err.Message());
  EXPECT_EQ(Header::Read(whole2).err.Message(), "malformed age header: unknown version line");
}

TEST(Header, ReadStopsAtTheHeaderAndKeepsThePayload) {
  auto id = X25519Identity::GenerateNew();
  ASSERT_TRUE(id.ok());
  Bytes plain(300000, 'p');
  auto ct = Encrypt(plain.data(), plain.size(), {(*id)->Recipient()});
  ASSERT_TRUE(ct.ok());
  MemoryReader mem(ct->data(), ct->size());
  CountingReader in(mem);
  Bytes leftover;
  auto h = Header::Read(in, &leftover);
  ASSERT_TRUE(h.ok()) << h.err.Message();
  EXPECT_LE(in.total, 4096u);
  std::string text = h->Serialize();
  EXPECT_EQ(std::string(ct->begin(), ct->begin() + static_cast<long>(text.size())), text);
  EXPECT_EQ(text.size() + leftover.size(), in.total);

  test::TempDir dir;
  test::WriteFile(dir / "f.age", *ct);
  auto fromFile = Header::ReadFile((dir / "f.age").string());
  ASSERT_TRUE(fromFile.ok());
  EXPECT_EQ(fromFile->Serialize(), text);
  EXPECT_FALSE(Header::ReadFile((dir / "missing").string()).ok());
}

// Inputs the fuzzer kept (tests/fixtures/fuzz/age_header): one whose header ends exactly at the
// end of the reader's first block. Both reads, the stream's and the one in place from memory,
// agree with the parser, and what each read past the header plus what it left in the source is
// exactly the payload.
TEST(Header, FuzzInputsReadAsTheyParse) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(test::FixturesDir() / "fuzz" / "age_header")) {
    ++seen;
    const Bytes bytes = test::ReadBytes(entry.path());
    const std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t consumed = 0;
    auto parsed = Header::Parse(in, &consumed);
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(entry.path().filename().string() + (streamed ? " streamed" : " in memory"));
      MemoryReader mem(bytes.data(), bytes.size());
      CountingReader stream(mem);  // not a MemoryReader: read block by block
      ByteReader& source = streamed ? static_cast<ByteReader&>(stream) : mem;
      Bytes leftover;
      auto read = Header::Read(source, &leftover);
      ASSERT_EQ(parsed.ok(), read.ok());
      if (!parsed.ok()) {
        EXPECT_EQ(read.err.Message(), parsed.err.Message());
        continue;
      }
      EXPECT_EQ(parsed->Serialize(), in.substr(0, consumed));
      EXPECT_EQ(read->Serialize(), parsed->Serialize());
      Bytes rest = leftover;
      std::uint8_t buf[1000];
      for (;;) {
        auto n = source.Read(buf, sizeof buf);
        ASSERT_TRUE(n.ok());
        if (*n == 0) break;
        rest.insert(rest.end(), buf, buf + *n);
      }
      EXPECT_EQ(rest, Bytes(bytes.begin() + static_cast<long>(consumed), bytes.end()));
    }
  }
  EXPECT_GT(seen, 0);
}

TEST(Header, MacCoversEveryStanza) {
  auto id = X25519Identity::GenerateNew();
  ASSERT_TRUE(id.ok());
  auto ct = Encrypt(reinterpret_cast<const std::uint8_t*>("x"), 1, {(*id)->Recipient()});
  ASSERT_TRUE(ct.ok());
  auto h = Header::Parse(std::string(ct->begin(), ct->end()));
  ASSERT_TRUE(h.ok());
  auto key = UnwrapFileKey(*h, *id);
  ASSERT_TRUE(key.ok()) << key.err.Message();
  Header changed = *h;
  changed.stanzas.push_back(Stanza{"example.com/extra", {}, {}});
  EXPECT_TRUE(h->VerifyMac(*key).ok());
  EXPECT_FALSE(changed.VerifyMac(*key).ok());
  EXPECT_FALSE(UnwrapFileKey(changed, *id).ok());
  auto other = X25519Identity::GenerateNew();
  auto miss = UnwrapFileKey(*h, *other);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.err.Message(), "no identity matched any of the recipients");
}

}  // namespace
