#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Whole-process comparison: one decryption of a small gpg1-made message with the
# passphrase-protected RSA-2048 key, by Keyfern's OpenPGP provider (keyrings read from disk)
# and by `gpg1 --decrypt`, side by side in one hyperfine run.
# Usage: bench/gpg_vs_gpg1.sh [extra hyperfine options]   (after building build/bench/gpg_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/bench/gpg_bench
[[ -x $bench ]] || { echo "build $bench first: cmake --build build --target gpg_bench" >&2; exit 1; }
command -v hyperfine >/dev/null && command -v gpg1 >/dev/null || { echo "needs hyperfine and gpg1" >&2; exit 1; }

work=$(mktemp -d /tmp/keyfern-gpg-vs-gpg1-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/keyrings" "$work/gpg1"
install -m 0600 tests/fixtures/gpg/protected/secring.gpg tests/fixtures/gpg/protected/pubring.gpg "$work/keyrings/"
cp tests/fixtures/gpg/alice-gpg1.gpg "$work/message.gpg"
gpg1 --homedir "$work/gpg1" --batch --quiet --import "$work/keyrings/secring.gpg" 2>/dev/null
pass=fixture-passphrase

hyperfine -N --warmup 5 --min-runs 40 "$@" \
  -n keyfern "$bench --decrypt-once $work/keyrings $work/message.gpg $pass" \
  -n gpg1 "gpg1 --homedir $work/gpg1 --batch --quiet --no-tty --passphrase $pass -o /dev/null --decrypt $work/message.gpg"
