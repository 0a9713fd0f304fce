// SPDX-License-Identifier: GPL-3.0-or-later
#include "age/PayloadWriter.h"

#include <algorithm>
#include <cstring>

#include "age/Crypto.h"
#include "age/Payload.h"

namespace keyfern::age {

Result<std::unique_ptr<PayloadWriter>> PayloadWriter::New(ByteWriter& out, const SecretBytes& fileKey,
                                                          const std::uint8_t* nonce) {
  std::uint8_t n[kPayloadNonceSize];
  if (nonce) {
    std::memcpy(n, nonce, sizeof n);
  } else if (Error e = RandomFill(n, sizeof n)) {
    return e;
  }
  Result<SecretBytes> key = PayloadKey(fileKey, n);
  if (!key) return key.err;
  std::unique_ptr<PayloadWriter> w(new PayloadWriter(out));
  if (Error e = w->aead_.SetKey(key->data())) return e;
  if (Error e = out.Write(n, sizeof n)) return e;
  return w;
}

PayloadWriter::~PayloadWriter() { Burn(sealed_); }

Error PayloadWriter::seal(const std::uint8_t* plain, std::size_t n, bool last) {
  if (counter_ == UINT64_MAX) return Error::New("payload too large: chunk counter overflow");
  if (sealed_.size() < n + kTagSize) {
    Burn(sealed_);
    sealed_.resize(n + kTagSize);
  }
  auto nonce = ChunkNonce(counter_, last);
  if (Error e = aead_.Seal(nonce.data(), plain, n, sealed_.data())) return e;
  ++counter_;
  return out_.Write(sealed_.data(), n + kTagSize);
}

Error PayloadWriter::flush(bool last) {
  Error e = seal(buf_.data(), used_, last);
  used_ = 0;
  return e;
}

Error PayloadWriter::Write(const std::uint8_t* p, std::size_t n) {
  if (failed_) return failed_;
  if (closed_) return Error::New("write after close");
  while (n > 0) {
    // A full chunk is sealed only once more data arrives: the last chunk must carry the final flag.
    if (used_ == kChunkSize) {
      if (Error e = flush(false)) return failed_ = e;
    }
    // A whole chunk with more data after it is sealed straight from the caller's bytes.
    if (used_ == 0 && n > kChunkSize) {
      if (Error e = seal(p, kChunkSize, false)) return failed_ = e;
      p += kChunkSize;
      n -= kChunkSize;
      continue;
    }
    std::size_t k = std::min(n, kChunkSize - used_);
    // The chunk buffer grows with what is written, up to one chunk (a small file needs little).
    if (buf_.size() < used_ + k) buf_.resize(std::min(kChunkSize, std::max({used_ + k, 2 * buf_.size(), std::size_t{4096}})));
    std::memcpy(buf_.data() + used_, p, k);
    used_ += k;
    p += k;
    n -= k;
  }
  return {};
}

Error PayloadWriter::Close() {
  if (failed_) return failed_;
  if (closed_) return {};
  closed_ = true;
  Error e = flush(true);
  buf_.clear();
  if (e) failed_ = e;
  return e;
}

}  // namespace keyfern::age
