#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Whole-process comparison, side by side in one hyperfine run: `keyfern-cli show` of one
# hybrid (ML-KEM-768 + X25519) secret, with the vault and the plain identity taken from the
# window's settings file, against `age -d` of a file for an X25519 key and `gpg1 -d` of a
# legacy message (passphrase-protected RSA-2048 fixture key).
# Usage: bench/cli_show.sh [BUILD_DIR] [extra hyperfine options]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
KF=$(realpath "$build/keyfern-cli")
KA=$(realpath "$build/keyfern-age")
for t in hyperfine age age-keygen gpg1; do
  command -v $t >/dev/null || { echo "needs $t" >&2; exit 1; }
done

work=$(mktemp -d /tmp/keyfern-cli-show-XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config
mkdir -m 0700 -p "$work/vault" "$work/keys" "$work/gpg1" "$work/config/org.keyfern.Keyfern"
secret=$'correct horse battery staple\nuser: me@example.org\n'

# keyfern-cli: a plain hybrid identity and the settings the window would have written.
"$KA" keygen --pq -o "$work/keys/id.txt" 2>/dev/null
printf '[General]\nLastDirectoryLoaded=%s\nAgeIdentityPath=%s\n' "$work/vault" "$work/keys/id.txt" \
  >"$work/config/org.keyfern.Keyfern/keyfern.conf"
printf '%s' "$secret" | "$KF" insert --multiline mail/work

# age: an X25519 key and a file of the same text.
age-keygen -o "$work/keys/x25519.txt" 2>/dev/null
printf '%s' "$secret" | age -r "$(age-keygen -y "$work/keys/x25519.txt")" -o "$work/x25519.age"

# gpg1: the legacy fixture keyring and a message made by gpg1.
gpg1 --homedir "$work/gpg1" --batch --quiet --import tests/fixtures/gpg/protected/secring.gpg 2>/dev/null
cp tests/fixtures/gpg/alice-gpg1.gpg "$work/legacy.gpg"
pass=fixture-passphrase

hyperfine -N --warmup 5 --min-runs 40 "$@" \
  -n "keyfern-cli show (hybrid)" "$KF show mail/work" \
  -n "age -d (X25519)" "age -d -i $work/keys/x25519.txt -o /dev/null $work/x25519.age" \
  -n "gpg1 -d (legacy)" "gpg1 --homedir $work/gpg1 --batch --quiet --no-tty --passphrase $pass -o /dev/null --decrypt $work/legacy.gpg" \
  --export-markdown "${EXPORT:-/dev/stdout}"
