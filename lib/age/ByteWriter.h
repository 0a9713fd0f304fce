// SPDX-License-Identifier: GPL-3.0-or-later
// Where the library writes bytes to: memory or a file descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Bytes.h"
#include "Error.h"

namespace keyfern::age {

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all n bytes or fails.
  virtual Error Write(const std::uint8_t* p, std::size_t n) = 0;
};

// Appends to a byte vector the caller owns. Growth never leaves a stale copy behind:
// the old storage is zeroed before it is freed (outputs may be plaintext).
class MemoryWriter : public ByteWriter {
 public:
  explicit MemoryWriter(Bytes& out) : out_(out) {}
  Error Write(const std::uint8_t* p, std::size_t n) override;

 private:
  Bytes& out_;
};

// Writes to a file descriptor the caller owns.
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd, std::string name = "output") : fd_(fd), name_(std::move(name)) {}
  Error Write(const std::uint8_t* p, std::size_t n) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace keyfern::age
