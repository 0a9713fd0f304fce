#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for SECONDS (default 120),
# all targets unless TARGETs are named, JOBS (default 1) at a time at the lowest priority.
# Each target gets a corpus under WORK (default: a new temporary folder), seeded from the shared
# conformance vectors and the test fixtures; logs, corpora and crash inputs stay there.
# usage: [JOBS=2] [WORK=dir] scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-120}
shift || true
JOBS=${JOBS:-1}
WORK=${WORK:-$(mktemp -d /tmp/keyfern-fuzz-run.XXXXXX)}
mkdir -p "$WORK"
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYFERN_FUZZ=ON \
  -DKEYFERN_BUILD_GUI=OFF -DKEYFERN_BUILD_TESTS=OFF -DKEYFERN_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j2
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in build-fuzz/fuzz/*_fuzz; do targets+=("$(basename "$f")"); done
fi

seed() {  # seed TARGET DIR: copies the seeds that fit the target into DIR
  python3 - "$1" "$2" tests/vectors tests/fixtures tests <<'PY'
import os, re, sys, random
target, dst, vectors, fixtures, tests = sys.argv[1:]
n = 0
def put(data):
    global n
    n += 1
    open(os.path.join(dst, "seed-%04d" % n), "wb").write(data)
def age_files():
    d = os.path.join(vectors, "age")
    for name in sorted(os.listdir(d)):
        if name == "README.md":
            continue
        head, _, body = open(os.path.join(d, name), "rb").read().partition(b"\n\n")
        yield head, body
def key_strings():
    found = set()
    for head, _ in age_files():
        found.update(re.findall(rb"AGE-SECRET-KEY-[0-9A-Z-]+", head))
    for root, _, files in os.walk(tests):
        for f in files:
            if f.endswith((".cpp", ".h", ".txt")):
                found.update(re.findall(rb"age1[0-9a-z]{50,}", open(os.path.join(root, f), "rb").read()))
    return sorted(found)
gpg = os.path.join(fixtures, "gpg")
if target in ("age_header_fuzz", "age_decrypt_fuzz", "age_armor_fuzz"):
    for head, body in age_files():
        if b"compressed: zlib" not in head:
            put(body)
elif target == "age_bech32_fuzz":
    for k in key_strings():
        put(k)
elif target == "age_keyfiles_fuzz":
    keys = key_strings()
    for k in keys:
        put(k + b"\n")
    put(b"# created: 2024-01-01T00:00:00Z\r\n" + b"\n".join(keys) + b"\n\n# end")
elif target == "mlkem_decaps_fuzz":
    rnd = random.Random(1)
    for size in (1152, 1152 + 2336, 1000):
        put(bytes(rnd.randrange(256) for _ in range(size)))
elif target in ("OpenPGPScan_fuzz", "gpg_message_fuzz"):
    for f in ("alice-gpg1.gpg", "alice-gpg1.asc", "symmetric.gpg"):
        put(open(os.path.join(gpg, f), "rb").read())
elif target == "gpg_keyring_fuzz":
    for s in ("plain", "protected", "full"):
        for f in ("pubring.gpg", "secring.gpg"):
            put(open(os.path.join(gpg, s, f), "rb").read())
elif target.startswith("import_"):
    imp = os.path.join(fixtures, "import")
    wanted = {"import_kdbx_fuzz": (".kdbx",), "import_xml_fuzz": (".xml",), "import_csv_fuzz": (".csv",),
              "import_json_fuzz": (".json", "export.data"), "import_1pux_fuzz": (".1pux",)}[target]
    for root, _, files in os.walk(imp):
        for f in sorted(files):
            if f.endswith(wanted):
                put(open(os.path.join(root, f), "rb").read())
elif target == "otpauth_uri_fuzz":
    # The seed lines the tests use: URIs and "totp:" lines, as written in their sources.
    found = set()
    for root, _, files in os.walk(tests):
        for f in files:
            if f.endswith(".cpp"):
                src = open(os.path.join(root, f), "rb").read()
                found.update(re.findall(rb'(?:otpauth://|totp:)[^"\\]*', src))
    for line in sorted(found):
        put(line)
elif target == "trash_sidecar_fuzz":
    put(b'{\n  "original_path": "/home/u/.password-store/mail/work.age",\n  "trashed_at": "2024-05-01T10:00:00+02:00"\n}')
    put(b'{"original_path": "a\\u00e9\\ud83d\\ude00\\n", "trashed_at": null, "x": [1, 2.5e3, {"y": true}]}')
    put(b'{"original_path": 5}')
    put(b'[]')
print(n)
PY
}

run_one() {
  local t=$1 corpus=$WORK/corpus-$1
  if [[ ! -d $corpus ]]; then
    mkdir -p "$corpus"
    echo "== $t: $(seed "$t" "$corpus") seeds" >&2
  fi
  if nice -n 19 env ASAN_OPTIONS=detect_leaks=1 "build-fuzz/fuzz/$t" -max_total_time="$SECONDS_EACH" \
      -rss_limit_mb=2048 -max_len=200000 -print_final_stats=1 -artifact_prefix="$WORK/crash-$t-" \
      "$corpus" >"$WORK/$t.log" 2>&1; then
    echo "== $t: ok, $(grep -E '^stat::number_of_executed_units' "$WORK/$t.log" | awk '{print $2}') runs, $(find "$corpus" -type f | wc -l) corpus files"
  else
    echo "== $t: FAILED, see $WORK/$t.log"
    return 1
  fi
}

echo "work folder: $WORK"
status=0
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if ((running >= JOBS)); then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
