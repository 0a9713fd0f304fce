// SPDX-License-Identifier: GPL-3.0-or-later
#include "SecureMemory.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Logger.h"

namespace keyfern {

namespace {

// Small blocks come from 64 KiB runs of one size class (16 bytes to 4 KiB, powers of
// two); larger ones get pages of their own, unmapped again when released.
constexpr std::size_t kRun = 64 * 1024;
constexpr std::size_t kMinClass = 16;
constexpr std::size_t kMaxClass = 4096;
constexpr int kClasses = 9;  // 16 .. 4096

int classOf(std::size_t n) {
  std::size_t size = kMinClass;
  int c = 0;
  while (size < n) {
    size <<= 1;
    ++c;
  }
  return c;
}

struct FreeBlock {
  FreeBlock* next;
};

class Pool {
 public:
  static std::size_t limit() {
    struct rlimit rl{};
    if (::getrlimit(RLIMIT_MEMLOCK, &rl) != 0) return 0;
    return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(rl.rlim_cur);
  }

  void* Alloc(std::size_t n) {
    bool logRefusal = false;
    void* p = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= kMaxClass) p = allocSmall(classOf(n), logRefusal);
      else p = allocLarge(n, logRefusal);
    }
    if (logRefusal) logRefused();
    if (!p) throw std::bad_alloc();
    return p;
  }

  void Free(void* p, std::size_t n) noexcept {
    if (!p) return;
    if (n <= kMaxClass) {
      const int c = classOf(n);
      OPENSSL_cleanse(p, kMinClass << c);
      std::lock_guard<std::mutex> lock(mu_);
      auto* b = static_cast<FreeBlock*>(p);
      b->next = free_[c];
      free_[c] = b;
      return;
    }
    OPENSSL_cleanse(p, n);
    const std::size_t len = pages(n);
    std::lock_guard<std::mutex> lock(mu_);
    // munlock fails harmlessly on pages that were never locked; the count says which were.
    if (isLocked(p)) {
      ::munlock(p, len);
      locked_ -= len;
      forgetLocked(p);
    }
    ::munmap(p, len);
    mapped_ -= len;
  }

  SecureMemoryStatus State() {
    std::lock_guard<std::mutex> lock(mu_);
    return {mapped_, locked_, limit(), refused_, lockErrno_};
  }

 private:
  static std::size_t pages(std::size_t n) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
  }

  // A fresh mapping, kept out of core dumps and locked if the system lets us.
  void* map(std::size_t len, bool& logRefusal, bool& lockedOut) {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    (void)::madvise(p, len, MADV_DONTDUMP);
    mapped_ += len;
    lockedOut = ::mlock(p, len) == 0;
    if (lockedOut) {
      locked_ += len;
    } else {
      if (!refused_) logRefusal = true;
      refused_ = true;
      lockErrno_ = errno;
    }
    return p;
  }

  void* allocSmall(int c, bool& logRefusal) {
    if (!free_[c]) {
      bool locked = false;
      auto* run = static_cast<std::uint8_t*>(map(kRun, logRefusal, locked));
      if (!run) return nullptr;
      const std::size_t size = kMinClass << c;
      for (std::size_t off = kRun; off >= size; off -= size) {
        auto* b = reinterpret_cast<FreeBlock*>(run + off - size);
        b->next = free_[c];
        free_[c] = b;
      }
    }
    FreeBlock* b = free_[c];
    free_[c] = b->next;
    b->next = nullptr;
    return b;
  }

  void* allocLarge(std::size_t n, bool& logRefusal) {
    bool locked = false;
    void* p = map(pages(n), logRefusal, locked);
    if (p && locked) lockedLarge_.push_back(p);
    return p;
  }

  bool isLocked(void* p) const {
    for (void* q : lockedLarge_)
      if (q == p) return true;
    return false;
  }
  void forgetLocked(void* p) {
    for (auto& q : lockedLarge_) {
      if (q == p) {
        q = lockedLarge_.back();
        lockedLarge_.pop_back();
        return;
      }
    }
  }

  void logRefused() {
    const SecureMemoryStatus s = State();
    Logger::Default()->Log(LogLevel::Warn, "memory lock refused, secret buffers may be swapped out",
                           {{"error", std::strerror(s.lockErrno)},
                            {"limit", s.lockLimit == SIZE_MAX ? std::string("unlimited") : std::to_string(s.lockLimit)}});
  }

  std::mutex mu_;
  std::array<FreeBlock*, kClasses> free_{};
  std::vector<void*> lockedLarge_;  // the page mappings of large blocks that are locked
  std::size_t mapped_ = 0, locked_ = 0;
  bool refused_ = false;
  int lockErrno_ = 0;
};

// Never destroyed: blocks may be released by static destructors that run after ours.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void* SecureAlloc(std::size_t n) { return pool().Alloc(n == 0 ? 1 : n); }

void SecureFree(void* p, std::size_t n) noexcept { pool().Free(p, n == 0 ? 1 : n); }

SecureMemoryStatus SecureMemoryState() {
  // Nothing asked for yet: one block tells whether the system lets us lock.
  if (pool().State().mappedBytes == 0) SecureFree(SecureAlloc(1), 1);
  return pool().State();
}

}  // namespace keyfern
