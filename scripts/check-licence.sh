#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks that every source, header and script of ours names its licence in its first three
# lines. Vectors, fuzz seeds and the npm peer's files come from elsewhere and are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
tag='SPDX-License-Identifier: GPL-3.0-or-later'
test -s COPYING || { echo "check-licence: COPYING is missing" >&2; exit 1; }
missing=0
while IFS= read -r -d '' f; do
  case "$f" in
    tests/vectors/* | tests/fixtures/fuzz/* | */node_modules/*) continue ;;
    *.cpp | *.h | *.h.in | *.mjs | *.sh | *.py | *.bash | *.cmake | */CMakeLists.txt | CMakeLists.txt | \
      */_keyfern-cli | .ci/run) ;;
    *) continue ;;
  esac
  if ! head -n 3 -- "$f" | grep -qF "$tag"; then
    echo "check-licence: no SPDX line in $f" >&2
    missing=1
  fi
done < <(git ls-files -z)
exit "$missing"
