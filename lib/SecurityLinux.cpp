// The Linux part of process hardening.
#include "Security.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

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
  (void)LockMemory();
}

}  // namespace keyfern
