#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Whole-process comparison of the vault tree's folder walk and sort (readTreeData)
# with `find` over the same synthetic vaults of 10,000 and 100,000 entries, in one run.
# Usage: bench/tree_vs_find.sh [build dir]   (needs hyperfine and build/bench/tree_bench)
set -euo pipefail
BUILD=${1:-build}
BIN="$BUILD/bench/tree_bench"
[[ -x "$BIN" ]] || { echo "missing $BIN: cmake --build $BUILD --target tree_bench" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
for n in 10000 100000; do
  echo "vault of $("$BIN" --make "$WORK/$n" "$n") entries"
  hyperfine -N --warmup 3 --runs 20 \
    -n "find $n" "find $WORK/$n" \
    -n "readTreeData $n" "$BIN --walk $WORK/$n"
done
