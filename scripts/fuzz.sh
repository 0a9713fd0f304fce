#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for SECONDS (default 120):
# the age targets unless TARGETs are named.
# Corpora live in fuzz/corpus-<target>/ (not committed), seeded from the age conformance vectors.
# usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-120}
shift || true
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYFERN_FUZZ=ON \
  -DKEYFERN_BUILD_GUI=OFF -DKEYFERN_BUILD_TESTS=OFF -DKEYFERN_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j2
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in build-fuzz/fuzz/age_*_fuzz; do targets+=("$(basename "$f")"); done
fi
vectors=../shared/vectors/age
for t in "${targets[@]}"; do
  corpus=fuzz/corpus-$t
  if [[ ! -d $corpus ]]; then
    mkdir -p "$corpus"
    # Seeds: the age files inside the vectors (the part after the first blank line; compressed ones skipped).
    python3 - "$vectors" "$corpus" <<'PY'
import os, sys
src, dst = sys.argv[1], sys.argv[2]
for name in os.listdir(src):
    if name == "README.md":
        continue
    d = open(os.path.join(src, name), "rb").read()
    head, _, body = d.partition(b"\n\n")
    if b"compressed: zlib" not in head:
        open(os.path.join(dst, name), "wb").write(body)
PY
  fi
  echo "== $t for ${SECONDS_EACH}s"
  ASAN_OPTIONS=detect_leaks=1 "build-fuzz/fuzz/$t" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 \
    -max_len=200000 -print_final_stats=1 -artifact_prefix="fuzz/crash-$t-" "$corpus"
done
