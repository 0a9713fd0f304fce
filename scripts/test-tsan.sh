#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The core's threaded tests built with ThreadSanitizer in build-tsan/: the providers shared by
# several threads, the logger, vault migration with its workers, and ML-KEM keys used from
# several threads. Only these test programs are built (the core without Qt). Any data race
# fails the run. The tree's background reload runs on Qt's thread pool, which is not
# instrumented, so it stays out of this run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD=${BUILD_DIR:-build-tsan}
tests=(lib/AgeProvider_test lib/GPGProvider_test lib/Logger_test lib/Migration_test lib_age/MLKEM768_test)
targets=()
for t in "${tests[@]}"; do targets+=("test_${t//\//_}"); done
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DKEYFERN_SANITIZE=thread -DKEYFERN_BUILD_GUI=OFF -DKEYFERN_BUILD_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizers/tsan.supp"
pattern=$(IFS='|'; echo "^(${tests[*]})\$")
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" -R "$pattern"
