// SPDX-License-Identifier: GPL-3.0-or-later
// Writes ASCII armour around what is written to it; Close writes the last line and the END line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "age/ByteWriter.h"

namespace keyfern::age {

class ArmorWriter : public ByteWriter {
 public:
  explicit ArmorWriter(ByteWriter& out) : out_(out) {}
  ~ArmorWriter() override;
  Error Write(const std::uint8_t* p, std::size_t n) override;
  Error Close();

 private:
  Error start();
  ByteWriter& out_;
  std::uint8_t pending_[48] = {};
  std::size_t pendingLen_ = 0;
  bool started_ = false, closed_ = false;
};

}  // namespace keyfern::age
