#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# keyfern-age against Debian's age on the same file (64 MiB, or SIZE bytes), side by side in one
# hyperfine run (X25519 recipient; encryption and decryption; whole-process times).
# usage: [SIZE=1024] [RUNS=10] bench/age_vs_keyfern.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
KF=$(realpath "${1:-build}/keyfern-age")
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
head -c "${SIZE:-$((64 << 20))}" /dev/urandom >"$d/in.bin"
age-keygen -o "$d/key.txt" 2>/dev/null
R=$(age-keygen -y "$d/key.txt")
age -r "$R" -o "$d/age.age" "$d/in.bin"
"$KF" -r "$R" -o "$d/kf.age" "$d/in.bin"
hyperfine --warmup 2 --runs "${RUNS:-10}" -N \
  -n "keyfern-age encrypt" "$KF -r $R -o /dev/null $d/in.bin" \
  -n "age encrypt" "age -r $R -o /dev/null $d/in.bin" \
  -n "keyfern-age decrypt" "$KF -d -i $d/key.txt -o /dev/null $d/kf.age" \
  -n "age decrypt" "age -d -i $d/key.txt -o /dev/null $d/age.age" \
  --export-markdown "${EXPORT:-/dev/stdout}"
