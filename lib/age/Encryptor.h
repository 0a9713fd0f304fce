// SPDX-License-Identifier: GPL-3.0-or-later
// Encrypts to a list of recipients into a binary age stream: the header (stanzas in recipient
// order, then the MAC) is written when the encryptor is created, the payload as it is written.
// The stream is complete only after Close.
#pragma once

#include <memory>
#include <vector>

#include "age/ByteWriter.h"
#include "age/PayloadWriter.h"
#include "age/Recipient.h"

namespace keyfern::age {

class Encryptor : public ByteWriter {
 public:
  // Refuses an empty list and recipients whose label sets differ (e.g. post-quantum with classic,
  // or a passphrase with anything else).
  static Result<std::unique_ptr<Encryptor>> New(ByteWriter& out, const std::vector<std::shared_ptr<Recipient>>& recipients);

  Error Write(const std::uint8_t* p, std::size_t n) override;
  Error Close();

 private:
  std::unique_ptr<PayloadWriter> payload_;
};

}  // namespace keyfern::age
