// SPDX-License-Identifier: GPL-3.0-or-later
// Where the library reads bytes from: memory or a file descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Error.h"

namespace keyfern::age {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to n bytes; 0 means the end of the input.
  virtual Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) = 0;
  // Reads until n bytes or the end of the input; returns how many were read.
  Result<std::size_t> ReadFull(std::uint8_t* buf, std::size_t n);
  // How many bytes are left, when the reader knows it exactly.
  virtual std::optional<std::size_t> Remaining() const { return std::nullopt; }
};

// Reads from a buffer the caller keeps alive.
class MemoryReader : public ByteReader {
 public:
  MemoryReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  explicit MemoryReader(std::string_view s) : p_(reinterpret_cast<const std::uint8_t*>(s.data())), n_(s.size()) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override;
  std::optional<std::size_t> Remaining() const override { return n_; }
  // The bytes not read yet, in place; Skip passes over some of them (at most Remaining()).
  std::string_view Rest() const { return {reinterpret_cast<const char*>(p_), n_}; }
  void Skip(std::size_t n) {
    p_ += n;
    n_ -= n;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// Reads from a file descriptor the caller owns.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd, std::string name = "input") : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace keyfern::age
