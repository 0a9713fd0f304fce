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
  w->buf_ = SecretBytes(kChunkSize);
  w->sealed_.resize(kEncryptedChunkSize);
  if (Error e = out.Write(n, sizeof n)) return e;
  return w;
}

PayloadWriter::~PayloadWriter() { Burn(sealed_); }

Error PayloadWriter::flush(bool last) {
  if (counter_ == UINT64_MAX) return Error::New("payload too large: chunk counter overflow");
  auto nonce = ChunkNonce(counter_, last);
  if (Error e = aead_.Seal(nonce.data(), buf_.data(), used_, sealed_.data())) return e;
  ++counter_;
  Error e = out_.Write(sealed_.data(), used_ + kTagSize);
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
    std::size_t k = std::min(n, kChunkSize - used_);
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
