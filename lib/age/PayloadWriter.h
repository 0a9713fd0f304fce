// SPDX-License-Identifier: GPL-3.0-or-later
// Encrypts a payload as it is written: the nonce, then 64 KiB STREAM chunks.
#pragma once

#include <cstdint>
#include <memory>

#include "age/ByteWriter.h"
#include "age/ChaChaPoly.h"
#include "age/SecretBytes.h"

namespace keyfern::age {

class PayloadWriter : public ByteWriter {
 public:
  // Writes a fresh random nonce to out. With a nonce given (tests), uses that one.
  static Result<std::unique_ptr<PayloadWriter>> New(ByteWriter& out, const SecretBytes& fileKey,
                                                    const std::uint8_t* nonce = nullptr);
  ~PayloadWriter() override;

  Error Write(const std::uint8_t* p, std::size_t n) override;
  // Seals the last chunk. Nothing may be written afterwards; a second Close does nothing.
  Error Close();

 private:
  explicit PayloadWriter(ByteWriter& out) : out_(out) {}
  Error flush(bool last);
  // Seals one chunk of n plaintext bytes and writes it.
  Error seal(const std::uint8_t* plain, std::size_t n, bool last);

  ByteWriter& out_;
  ChaChaPoly aead_;
  SecretBytes buf_;  // plaintext of the chunk being filled (grown as needed, up to one chunk)
  std::size_t used_ = 0;
  Bytes sealed_;
  std::uint64_t counter_ = 0;
  bool closed_ = false;
  Error failed_;
};

}  // namespace keyfern::age
