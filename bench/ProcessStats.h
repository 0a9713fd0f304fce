// SPDX-License-Identifier: GPL-3.0-or-later
// What a benchmark reads of its own process: resident memory and CPU time.
#pragma once

#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

namespace keyfern::bench {

// Resident memory now, in bytes.
inline long ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// User and system CPU time of the whole process so far, in seconds.
inline double CpuSeconds() {
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace keyfern::bench
