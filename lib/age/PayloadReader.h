// SPDX-License-Identifier: GPL-3.0-or-later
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

  // Returns 0 only after the final chunk was verified and the input ended there. A chunk whose
  // plaintext fits the room left in buf is decrypted straight into it.
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override;
  // The length of the whole plaintext, when the input's size was known at the start (for a
  // well-formed payload; a damaged one fails while it is read).
  std::optional<std::size_t> PlaintextSize() const { return plaintextSize_; }

 private:
  explicit PayloadReader(ByteReader& in) : in_(in) {}
  // Reads and opens the next chunk, into dst when room allows, else into plain_.
  Error nextChunk(std::uint8_t* dst, std::size_t room, bool& direct);

  ByteReader& in_;
  MemoryReader* mem_ = nullptr;  // in_, when its chunks are opened in place (enc_ unused)
  ChaChaPoly aead_;
  Bytes enc_;             // a sealed chunk and one byte of look-ahead (less for a short payload)
  std::size_t encUsed_ = 0;
  SecretBytes plain_;     // the verified plaintext of the current chunk, when not handed out directly
  std::size_t plainPos_ = 0, plainLen_ = 0;
  std::uint64_t counter_ = 0;
  bool done_ = false;
  Error pending_;  // reported once the current chunk has been handed out
  Error failed_;
  std::optional<std::size_t> plaintextSize_;
};

}  // namespace keyfern::age
