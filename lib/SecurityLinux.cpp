// SPDX-License-Identifier: GPL-3.0-or-later
// The Linux part of process hardening.
#include "Security.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <openssl/crypto.h>

namespace keyfern {

int DisableDumps() {
  // Not dumpable: no core file, and unprivileged processes may not attach.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit none{0, 0};
  return setrlimit(RLIMIT_CORE, &none);
}

int LockMemory() { return mlockall(MCL_CURRENT | MCL_FUTURE); }

void hardenOS() {
  (void)DisableDumps();
  // Fails for an ordinary user (the locked-memory limit is far below the process size);
  // secret buffers are then locked one by one by SecureAlloc, within the limit.
  (void)LockMemory();
  // OpenSSL's own secret allocations (the X25519 private keys) go to its secure heap:
  // locked pages, out of core dumps, wiped on release.
  if (!CRYPTO_secure_malloc_initialized()) (void)CRYPTO_secure_malloc_init(64 * 1024, 32);
}

}  // namespace keyfern
