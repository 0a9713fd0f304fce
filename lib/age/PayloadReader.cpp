// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/PayloadReader.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "age/Crypto.h"
#include "age/Payload.h"

namespace keyfern::age {

Result<std::unique_ptr<PayloadReader>> PayloadReader::New(ByteReader& in, const SecretBytes& fileKey, Bytes prefix) {
  std::unique_ptr<PayloadReader> r(new PayloadReader(in));
  std::size_t have = std::min(prefix.size(), kPayloadNonceSize);
  // A payload whose size is known gets buffers no larger than it needs.
  std::size_t encSize = kEncryptedChunkSize + 1;
  if (std::optional<std::size_t> rest = in.Remaining()) {
    const std::size_t total = prefix.size() + *rest;
    const std::size_t sealed = total > kPayloadNonceSize ? total - kPayloadNonceSize : 0;
    encSize = std::min(encSize, sealed + 1);
    const std::size_t chunks = (sealed + kEncryptedChunkSize - 1) / kEncryptedChunkSize;
    if (sealed > kTagSize * chunks) r->plaintextSize_ = sealed - kTagSize * chunks;
    else r->plaintextSize_ = 0;
  }
  // Chunks of a payload in memory are opened where they lie: no copy, and no buffer for them.
  auto* mem = dynamic_cast<MemoryReader*>(&in);
  if (!mem || prefix.size() > kPayloadNonceSize) r->enc_.resize(encSize);
  std::uint8_t nonce[kPayloadNonceSize];
  if (have) std::memcpy(nonce, prefix.data(), have);  // an empty prefix may have no storage
  if (have < kPayloadNonceSize) {
    Result<std::size_t> got = in.ReadFull(nonce + have, kPayloadNonceSize - have);
    if (!got) return Error::Wrap("read payload nonce", got.err);
    if (have + *got < kPayloadNonceSize) return Error::New("missing or short payload nonce");
  } else {
    // The rest of the prefix is the start of the first chunk.
    std::size_t rest = prefix.size() - kPayloadNonceSize;
    if (rest > r->enc_.size()) return Error::New("payload prefix too large");
    if (rest) std::memcpy(r->enc_.data(), prefix.data() + kPayloadNonceSize, rest);
    r->encUsed_ = rest;
  }
  Burn(prefix);
  if (mem && r->enc_.empty()) r->mem_ = mem;
  Result<SecretBytes> key = PayloadKey(fileKey, nonce);
  if (!key) return key.err;
  if (Error e = r->aead_.SetKey(key->data())) return e;
  return r;
}

PayloadReader::~PayloadReader() { Burn(enc_); }

Error PayloadReader::nextChunk(std::uint8_t* dst, std::size_t room, bool& direct) {
  // The sealed bytes at hand: the next chunk, and whether more input follows it.
  const std::uint8_t* sealed = nullptr;
  std::size_t have = 0;
  if (mem_) {
    const std::string_view rest = mem_->Rest();
    sealed = reinterpret_cast<const std::uint8_t*>(rest.data());
    have = std::min(rest.size(), kEncryptedChunkSize + 1);
  } else {
    for (;;) {
      Result<std::size_t> got = in_.ReadFull(enc_.data() + encUsed_, enc_.size() - encUsed_);
      if (!got) return Error::Wrap("read payload", got.err);
      encUsed_ += *got;
      // The input held more than it said: take a whole chunk after all.
      if (encUsed_ < enc_.size() || enc_.size() == kEncryptedChunkSize + 1) break;
      enc_.resize(kEncryptedChunkSize + 1);
    }
    sealed = enc_.data();
    have = encUsed_;
  }
  const bool more = have == kEncryptedChunkSize + 1;
  if (counter_ == UINT64_MAX) return Error::New("payload too long: chunk counter overflow");
  auto which = [&] { return "payload chunk " + std::to_string(counter_); };
  // The plaintext goes where it fits: straight to the caller, or to plain_ to be handed out.
  std::uint8_t* out = nullptr;
  std::size_t outSize = 0;
  auto target = [&](std::size_t len) {
    direct = room >= len;
    if (!direct && plain_.size() < len) plain_ = SecretBytes(std::max(len, std::min(kChunkSize, std::size_t{4096})));
    out = direct ? dst : plain_.data();
    outSize = len;
  };
  auto open = [&](std::size_t n, bool last) {
    auto nonce = ChunkNonce(counter_, last);
    if (aead_.Open(nonce.data(), sealed, n, out)) return true;
    Burn(out, outSize);
    return false;
  };
  if (more) {
    target(kChunkSize);
    // More input follows this chunk, so it must not be the last one. If it is an authentic
    // last chunk after all, its plaintext is released and the extra data fails next.
    if (!open(kEncryptedChunkSize, false)) {
      if (!open(kEncryptedChunkSize, true)) return Error::New(which() + " failed to authenticate");
      pending_ = Error::New("data after the last chunk");
      done_ = true;
    }
    if (mem_) {
      mem_->Skip(kEncryptedChunkSize);
    } else {
      enc_[0] = enc_[kEncryptedChunkSize];
      encUsed_ = 1;
    }
    plainLen_ = kChunkSize;
  } else {
    if (have == 0) return Error::New(counter_ == 0 ? "payload has no chunks" : "payload is truncated");
    if (have < kTagSize) return Error::New(which() + " is truncated");
    if (have == kTagSize && counter_ > 0) return Error::New("payload ends with an empty chunk");
    target(have - kTagSize);
    if (!open(have, true)) {
      // A full chunk that authenticates as a middle one: the input stopped before the last chunk.
      if (have != kEncryptedChunkSize || !open(have, false))
        return Error::New(which() + " failed to authenticate as the last chunk");
      pending_ = Error::New("payload is truncated (no last chunk)");
    }
    plainLen_ = have - kTagSize;
    if (mem_) mem_->Skip(have);
    encUsed_ = 0;
    done_ = true;
  }
  ++counter_;
  plainPos_ = 0;
  return {};
}

Result<std::size_t> PayloadReader::Read(std::uint8_t* buf, std::size_t n) {
  if (failed_) return failed_;
  std::size_t out = 0;
  while (out < n) {
    if (plainPos_ == plainLen_) {
      if (done_) break;
      bool direct = false;
      if (Error e = nextChunk(buf + out, n - out, direct)) {
        failed_ = Error::Wrap("decrypt payload", e);
        if (out > 0) return out;  // hand over what was verified; the error comes with the next call
        return failed_;
      }
      if (direct) {
        out += plainLen_;
        plainPos_ = plainLen_;
      }
      continue;
    }
    std::size_t k = std::min(n - out, plainLen_ - plainPos_);
    std::memcpy(buf + out, plain_.data() + plainPos_, k);
    plainPos_ += k;
    out += k;
  }
  if (plainPos_ == plainLen_ && done_) {
    plain_.clear();
    // A defect found after an authentic chunk: its plaintext went out, now the error follows.
    if (pending_) {
      failed_ = Error::Wrap("decrypt payload", pending_);
      if (out == 0) return failed_;
    }
  }
  return out;
}

}  // namespace keyfern::age
