#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/.
# Any report fails the run: UB aborts at once, leaks fail the program at exit. Qt, RNP and OpenSSL
# are not instrumented; tests/sanitizers/lsan.supp names the third-party leaks that are not ours.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD=${BUILD_DIR:-build-asan}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DKEYFERN_SANITIZE=address,undefined -DKEYFERN_BUILD_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
# Left out, because the sanitizer runtime changes what they measure:
#  ConstantTime runs the test binary under valgrind, which cannot host ASan's shadow memory.
#  Security checks that mlockall fails without a memlock allowance; ASan replaces mlockall
#  with a stub that always succeeds.
#  MemoryResidue checks that freed memory is wiped by the program's own free, which a
#  sanitizer build leaves out for its own allocator.
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" -E '^(lib_age/ConstantTime_test|lib/Security_test|app/MemoryResidue_test)$'
