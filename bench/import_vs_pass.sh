#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Importing N entries (default 10,000) with keyfern-cli against storing the same entries
# with a `pass insert --multiline` loop, side by side in one run. Both sides get the same
# secrets in the same folder with the same text ("password", "user: ...", "url: ...");
# pass encrypts to an unprotected gpg key (Bob's RSA-3072 key of tests/fixtures/gpg/plain),
# keyfern-cli to a hybrid post-quantum identity without a passphrase, reading a KeePassXC
# CSV export of the entries. Whole-command wall times by hyperfine; the pass loop runs
# RUNS_PASS times (default 1: it takes minutes), the import RUNS times (default 3).
# usage: [N=10000] [RUNS=3] [RUNS_PASS=1] bench/import_vs_pass.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
N=${N:-10000}
CLI=$(realpath "${1:-build}/keyfern-cli")
AGE=$(realpath "${1:-build}/keyfern-age")
FIXTURES=$(realpath tests/fixtures/gpg/plain)
d=$(mktemp -d /tmp/keyfern-import-bench.XXXXXX)
trap 'GNUPGHOME=$d/gnupg gpgconf --kill all 2>/dev/null || true; rm -rf "$d"' EXIT

# The entries: one text file each for pass, one CSV for the import.
mkdir -p "$d/entries"
{
  echo '"Group","Title","Username","Password","URL","Notes"'
  for ((i = 0; i < N; i++)); do
    pw=$(printf 'pw-%d-%08x' "$i" "$RANDOM$RANDOM")
    printf '%s\nuser: user%d\nurl: https://site%d.example/login' "$pw" "$i" "$i" >"$d/entries/site$i"
    printf '"Root/web","site%d","user%d","%s","https://site%d.example/login",""\n' "$i" "$i" "$pw" "$i"
  done
} >"$d/export.csv"

# pass, with gpg 2 and an unprotected key.
mkdir -m 700 "$d/gnupg"
GNUPGHOME=$d/gnupg gpg --batch --quiet --import "$FIXTURES/secring.gpg" 2>/dev/null
cat >"$d/pass-loop.sh" <<LOOP
#!/usr/bin/env bash
export GNUPGHOME=$d/gnupg PASSWORD_STORE_DIR=$d/store PASSWORD_STORE_GPG_OPTS=--trust-model=always
pass init D73DD9AFCD58A882F9957EF466826305F815581F >/dev/null
for ((i = 0; i < $N; i++)); do
  pass insert --multiline web/site\$i <"$d/entries/site\$i" >/dev/null
done
LOOP
chmod +x "$d/pass-loop.sh"

# keyfern-cli, with the settings the window keeps, in a HOME of its own.
mkdir -p "$d/home/.config/org.keyfern.Keyfern" "$d/vault"
"$AGE" keygen --pq -o "$d/key.txt" 2>/dev/null
chmod 600 "$d/key.txt"
printf '[General]\nLastDirectoryLoaded=%s\nAgeIdentityPath=%s\n' "$d/vault" "$d/key.txt" \
  >"$d/home/.config/org.keyfern.Keyfern/keyfern.conf"
cat >"$d/import.sh" <<IMPORT
#!/usr/bin/env bash
HOME=$d/home XDG_CONFIG_HOME=$d/home/.config exec "$CLI" import --yes "$d/export.csv" >/dev/null
IMPORT
chmod +x "$d/import.sh"

echo "$N entries; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine --runs "${RUNS:-3}" -N --prepare "rm -rf $d/vault/web $d/vault/.trash" \
  -n "keyfern-cli import ($N entries)" "$d/import.sh" --export-json "$d/import.json"
test "$(find "$d/vault/web" -name '*.pq' | wc -l)" -eq "$N"
"$AGE" -d -i "$d/key.txt" "$d/vault/web/site7.pq" | cmp - "$d/entries/site7"
hyperfine --runs "${RUNS_PASS:-1}" -N --prepare "rm -rf $d/store" \
  -n "pass insert --multiline loop ($N entries)" "$d/pass-loop.sh" --export-json "$d/pass.json"
test "$(find "$d/store/web" -name '*.gpg' | wc -l)" -eq "$N"
python3 - "$d/import.json" "$d/pass.json" <<'PY'
import json, sys
imp = json.load(open(sys.argv[1]))["results"][0]["mean"]
pas = json.load(open(sys.argv[2]))["results"][0]["mean"]
print(f"keyfern-cli import: {imp:.2f} s; pass loop: {pas:.2f} s; import is {pas / imp:.1f}x faster")
PY
