#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for SECONDS (default 120).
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
  for f in build-fuzz/fuzz/*_fuzz; do targets+=("$(basename "$f")"); done
fi
vectors=../shared/vectors/age
for t in "${targets[@]}"; do
  corpus=fuzz/corpus-$t
  if [[ ! -d $corpus ]]; then
    mkdir -p "$corpus"
    # Seeds: the age files inside the vectors (the part after the first blank line; compressed ones skipped).
    for v in "$vectors"/*; do
      [[ $(basename "$v") == README.md ]] && continue
      grep -q '^compressed: zlib' "$v" && continue
      python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); sys.stdout.buffer.write(d[d.index(b"\n\n")+2:])' "$v" >"$corpus/$(basename "$v")"
    done
  fi
  echo "== $t for ${SECONDS_EACH}s"
  ASAN_OPTIONS=detect_leaks=1 "build-fuzz/fuzz/$t" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 \
    -max_len=200000 -print_final_stats=1 -artifact_prefix="fuzz/crash-$t-" "$corpus"
done
