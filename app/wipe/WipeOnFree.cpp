// SPDX-License-Identifier: GPL-3.0-or-later
// Zeroes every heap block when it is released, for the whole process. Qt keeps the text of
// fields, the editor's document and its undo history in its own strings and buffers, and
// frees them without wiping; this catches them, and any other library's, in free itself.
//
// free and realloc are defined here, in the program, and so take the place of glibc's for
// every library (glibc lets a program replace its allocator; its own functions then call
// the replacement too). They wipe the block's usable size and hand it to glibc's own
// allocator (__libc_free, __libc_realloc), so allocation itself is unchanged. Blocks that
// glibc maps on their own (large ones) are left alone: munmap gives their pages back to
// the kernel, which clears them before anyone else sees them.
//
// glibc's own perturbation (GLIBC_TUNABLES=glibc.malloc.perturb) does not reach blocks
// kept in its per-thread cache unless that cache is turned off, and it can only be set
// before the program starts. Sanitizer builds bring their own allocator: nothing is
// replaced there.
#include <malloc.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "WipeOnFree.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEYFERN_WIPE_ON_FREE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KEYFERN_WIPE_ON_FREE 0
#endif
#endif
#ifndef KEYFERN_WIPE_ON_FREE
#define KEYFERN_WIPE_ON_FREE 1
#endif

#if KEYFERN_WIPE_ON_FREE

extern "C" {
void* __libc_malloc(std::size_t n);
void __libc_free(void* p);
void* __libc_realloc(void* p, std::size_t n);
}

namespace {

// glibc keeps a block's size word just before it; bit 1 marks a block mapped on its own.
bool mappedAlone(void* p) { return (static_cast<const std::size_t*>(p)[-1] & 2u) != 0; }

inline void wipe(void* p, std::size_t n) {
  if (n) explicit_bzero(p, n);
}

}  // namespace

extern "C" void free(void* p) {
  if (!p) return;
  if (!mappedAlone(p)) wipe(p, malloc_usable_size(p));
  __libc_free(p);
}

extern "C" void* realloc(void* p, std::size_t n) {
  if (!p) return __libc_malloc(n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  if (mappedAlone(p)) return __libc_realloc(p, n);  // mremap: the old pages leave the process
  const std::size_t have = malloc_usable_size(p);
  if (n <= have) {
    // Shrinking in place: the tail glibc splits off is freed without us.
    wipe(static_cast<char*>(p) + n, have - n);
    return __libc_realloc(p, n);
  }
  // Growing: glibc would copy and free the old block unwiped, so move it ourselves.
  void* q = __libc_malloc(n);
  if (!q) return nullptr;
  std::memcpy(q, p, have);
  wipe(p, have);
  __libc_free(p);
  return q;
}

extern "C" void* reallocarray(void* p, std::size_t count, std::size_t size) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, n);
}

namespace keyfern::app {
bool WipeOnFreeActive() { return true; }
}  // namespace keyfern::app

#else

namespace keyfern::app {
bool WipeOnFreeActive() { return false; }
}  // namespace keyfern::app

#endif
