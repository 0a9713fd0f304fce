// Decrypts a payload as it is read. Only authenticated plaintext is handed out: a chunk is
// released after its tag verified, and truncation, extension, reordering or tampering fail
// with an error at the chunk where they are found.
#pragma once

#include <cstdint>
#include <memory>

#include "age/ByteReader.h"
#include "age/ChaChaPoly.h"
#include "age/SecretBytes.h"

namespace keyfern::age {

class PayloadReader : public ByteReader {
 public:
  // in delivers the payload after the header; prefix holds payload bytes already read from in
  // (the nonce first). Fails when the 16-byte nonce is missing or short.
  static Result<std::unique_ptr<PayloadReader>> New(ByteReader& in, const SecretBytes& fileKey, Bytes prefix = {});
  ~PayloadReader() override;

  // Returns 0 only after the final chunk was verified and the input ended there.
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override;

 private:
  explicit PayloadReader(ByteReader& in) : in_(in) {}
  Error nextChunk();

  ByteReader& in_;
  ChaChaPoly aead_;
  Bytes enc_;             // a sealed chunk and one byte of look-ahead
  std::size_t encUsed_ = 0;
  SecretBytes plain_;     // the verified plaintext of the current chunk
  std::size_t plainPos_ = 0, plainLen_ = 0;
  std::uint64_t counter_ = 0;
  bool done_ = false;
  Error pending_;  // reported once the current chunk has been handed out
  Error failed_;
};

}  // namespace keyfern::age
