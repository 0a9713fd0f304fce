// SPDX-License-Identifier: GPL-3.0-or-later
// Memory for secret buffers (passwords, key seeds and expanded keys, plaintexts): pages
// taken with mmap, locked in RAM with mlock while RLIMIT_MEMLOCK allows it (8 MiB for an
// ordinary user), left out of core dumps (MADV_DONTDUMP) and zeroed when released.
// When the system refuses the lock the memory is still used and still zeroed; the refusal
// is logged once and reported by SecureMemoryState.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace keyfern {

// Never returns null: throws std::bad_alloc when no mapping can be had. n == 0 is allowed.
void* SecureAlloc(std::size_t n);
// Zeroes the n bytes (the size given to SecureAlloc) and gives the block back.
void SecureFree(void* p, std::size_t n) noexcept;

struct SecureMemoryStatus {
  std::size_t mappedBytes = 0;  // pages the allocator holds
  std::size_t lockedBytes = 0;  // of those, locked in RAM
  std::size_t lockLimit = 0;    // RLIMIT_MEMLOCK (soft), SIZE_MAX when unlimited
  bool lockRefused = false;     // the system refused mlock at least once
  int lockErrno = 0;            // its reason
};
// Maps a first run of blocks if none was needed yet, so the answer about locking is real.
SecureMemoryStatus SecureMemoryState();

// A standard allocator over SecureAlloc, for containers that hold secrets.
template <typename T>
struct LockedAllocator {
  using value_type = T;
  LockedAllocator() noexcept = default;
  template <typename U>
  LockedAllocator(const LockedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(SecureAlloc(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { SecureFree(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const LockedAllocator<U>&) const noexcept {
    return true;
  }
};

using LockedBytes = std::vector<std::uint8_t, LockedAllocator<std::uint8_t>>;
using LockedString = std::basic_string<char, std::char_traits<char>, LockedAllocator<char>>;

// Class-scope operator new/delete for objects that hold secrets (an expanded key).
#define KEYFERN_LOCKED_NEW                                                                     \
  static void* operator new(std::size_t n) { return ::keyfern::SecureAlloc(n); }               \
  static void operator delete(void* p, std::size_t n) noexcept { ::keyfern::SecureFree(p, n); }

}  // namespace keyfern
