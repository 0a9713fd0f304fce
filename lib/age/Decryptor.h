// SPDX-License-Identifier: GPL-3.0-or-later
// Decrypts a binary age stream with a list of identities: the header is read, unwrapped and
// its MAC checked when the decryptor is created; the payload is verified chunk by chunk as it is
// read, so Read returns 0 only once the whole stream proved authentic.
#pragma once

#include <memory>
#include <vector>

#include "age/ByteReader.h"
#include "age/Header.h"
#include "age/Identity.h"
#include "age/PayloadReader.h"

namespace keyfern::age {

// Where a decryption failed (the classes of the conformance vectors).
enum class Failure {
  None,
  Armor,    // the ASCII armour is invalid
  Header,   // malformed header or stanza of a handled type, or short payload nonce
  NoMatch,  // no identity matched any stanza
  Mac,      // a file key was found but the header MAC is wrong
  Payload,  // the payload failed to authenticate
};

class Decryptor : public ByteReader {
 public:
  // failure, when given, receives the class of a failure.
  static Result<std::unique_ptr<Decryptor>> New(ByteReader& in, const std::vector<std::shared_ptr<Identity>>& identities,
                                                Failure* failure = nullptr);
  // Unwraps the file key from a header with the identities, in order, and checks the MAC.
  // Fails when none matches ("no identity matched any of the recipients").
  static Result<SecretBytes> UnwrapHeader(const Header& header, const std::vector<std::shared_ptr<Identity>>& identities,
                                          Failure* failure = nullptr);

  // Payload failures come back as errors; plaintext handed out was authenticated.
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override;
  const Header& GetHeader() const { return header_; }
  // The plaintext's length when the input's size was known (see PayloadReader).
  std::optional<std::size_t> PlaintextSize() const { return payload_->PlaintextSize(); }

 private:
  Decryptor() = default;
  Header header_;
  std::unique_ptr<PayloadReader> payload_;
};

}  // namespace keyfern::age
