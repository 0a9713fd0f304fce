// SPDX-License-Identifier: GPL-3.0-or-later
// The age library: payload throughput (one core), stanza wrap/unwrap, scrypt unlock.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <openssl/evp.h>

#include "Security.h"
#include "age/Age.h"
#include "age/Payload.h"
#include "age/PayloadReader.h"
#include "age/PayloadWriter.h"

using namespace keyfern;
using namespace keyfern::age;

namespace {

constexpr std::size_t kPayloadSize = 64 << 20;

SecretBytes fileKey() { return SecretBytes(Bytes(16, 7)); }

// Discards what is written, so only the cipher is measured.
class NullWriter : public ByteWriter {
 public:
  Error Write(const std::uint8_t*, std::size_t) override { return {}; }
};

void BM_PayloadEncrypt(benchmark::State& state) {
  Bytes plain(kPayloadSize, 0x5a);
  SecretBytes key = fileKey();
  for (auto _ : state) {
    NullWriter out;
    auto w = PayloadWriter::New(out, key);
    if (!w || (*w)->Write(plain.data(), plain.size()) || (*w)->Close()) state.SkipWithError("encrypt failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
}
BENCHMARK(BM_PayloadEncrypt)->Unit(benchmark::kMillisecond);

void BM_PayloadDecrypt(benchmark::State& state) {
  Bytes plain(kPayloadSize, 0x5a), sealed;
  SecretBytes key = fileKey();
  {
    MemoryWriter out(sealed);
    auto w = PayloadWriter::New(out, key);
    (*w)->Write(plain.data(), plain.size());
    (*w)->Close();
  }
  Bytes buf(1 << 20);
  for (auto _ : state) {
    MemoryReader in(sealed.data(), sealed.size());
    auto r = PayloadReader::New(in, key);
    if (!r) state.SkipWithError("setup failed");
    for (;;) {
      auto n = (*r)->Read(buf.data(), buf.size());
      if (!n) {
        state.SkipWithError("decrypt failed");
        break;
      }
      if (*n == 0) break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
}
BENCHMARK(BM_PayloadDecrypt)->Unit(benchmark::kMillisecond);

// The reference for the two above: OpenSSL's ChaCha20-Poly1305 alone over the same 64 MiB in
// 64 KiB messages (a kept context, a new nonce per message, the tag taken), as `openssl speed
// -evp chacha20-poly1305 -bytes 65536` does over one 64 KiB buffer that stays in the cache.
void BM_OpenSslSeal64MiB(benchmark::State& state) {
  Bytes plain(kPayloadSize, 0x5a), sealed(kChunkSize + 16);
  const std::uint8_t key[32] = {7}, nonce[12] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), key, nonce, nullptr) != 1) state.SkipWithError("init");
  for (auto _ : state) {
    for (std::size_t at = 0; at < plain.size(); at += kChunkSize) {
      int len = 0, fin = 0;
      if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1 ||
          EVP_EncryptUpdate(ctx, sealed.data(), &len, plain.data() + at, static_cast<int>(kChunkSize)) != 1 ||
          EVP_EncryptFinal_ex(ctx, sealed.data() + len, &fin) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + kChunkSize) != 1) {
        state.SkipWithError("seal");
        break;
      }
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
}
BENCHMARK(BM_OpenSslSeal64MiB)->Unit(benchmark::kMillisecond);

template <KeyType type>
void BM_Wrap(benchmark::State& state) {
  auto id = KeyIdentity::Generate(type);
  auto r = (*id)->Recipient();
  SecretBytes key = fileKey();
  for (auto _ : state) benchmark::DoNotOptimize(r->Wrap(key));
}
BENCHMARK(BM_Wrap<KeyType::X25519>)->Name("BM_X25519Wrap")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Wrap<KeyType::Hybrid>)->Name("BM_HybridWrap")->Unit(benchmark::kMicrosecond);

template <KeyType type>
void BM_Unwrap(benchmark::State& state) {
  auto id = KeyIdentity::Generate(type);
  auto stanzas = (*id)->Recipient()->Wrap(fileKey());
  for (auto _ : state) {
    auto k = (*id)->Unwrap(*stanzas);
    if (!k || !k->has_value()) state.SkipWithError("unwrap failed");
  }
}
BENCHMARK(BM_Unwrap<KeyType::X25519>)->Name("BM_X25519Unwrap")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unwrap<KeyType::Hybrid>)->Name("BM_HybridUnwrap")->Unit(benchmark::kMicrosecond);

// Unlocking a passphrase-protected identity file: scrypt at work factor 18.
void BM_ScryptUnlock18(benchmark::State& state) {
  auto r = ScryptRecipient::New("correct horse battery staple");
  auto stanzas = (*r)->Wrap(fileKey());
  auto id = ScryptIdentity::New("correct horse battery staple");
  for (auto _ : state) {
    auto k = (*id)->Unwrap(*stanzas);
    if (!k || !k->has_value()) state.SkipWithError("unwrap failed");
  }
}
BENCHMARK(BM_ScryptUnlock18)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
