// SPDX-License-Identifier: GPL-3.0-or-later
// A byte buffer for key material, in locked memory (SecureMemory): zeroed whenever it is
// released or replaced.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "Bytes.h"
#include "SecureMemory.h"
#include "Security.h"

namespace keyfern::age {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : b_(n) {}
  // Takes a copy and zeroes the source, which is left empty.
  explicit SecretBytes(Bytes b) : b_(b.begin(), b.end()) {
    Burn(b);
  }
  SecretBytes(const std::uint8_t* p, std::size_t n) : b_(p, p + n) {}
  explicit SecretBytes(std::string_view s) : b_(s.begin(), s.end()) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      Burn(b_.data(), b_.size());
      b_ = o.b_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Burn(b_.data(), b_.size());
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { Burn(b_.data(), b_.size()); }

  std::uint8_t* data() { return b_.data(); }
  const std::uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return b_[i]; }
  std::uint8_t operator[](std::size_t i) const { return b_[i]; }
  std::span<const std::uint8_t> bytes() const { return {b_.data(), b_.size()}; }
  // Zeroes and empties the buffer.
  void clear() {
    Burn(b_.data(), b_.size());
    b_.clear();
  }
  // Resizes without leaving a stale copy behind in freed memory.
  void resize(std::size_t n) {
    if (n <= b_.capacity()) {
      if (n < b_.size()) Burn(b_.data() + n, b_.size() - n);
      b_.resize(n);
      return;
    }
    LockedBytes grown(n);
    std::copy(b_.begin(), b_.end(), grown.begin());
    Burn(b_.data(), b_.size());
    b_ = std::move(grown);
  }

 private:
  LockedBytes b_;
};

}  // namespace keyfern::age
