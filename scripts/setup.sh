#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs every Debian package that building, running and testing Keyfern needs,
# and the npm peer used by the interoperability tests (into tests/interop/node_modules).
# Idempotent: installs only what is missing; runs apt-get update once when it must.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # libraries
  qt6-base-dev qt6-qpa-plugins libqt6svg6 librnp-dev libssl-dev nlohmann-json3-dev zlib1g-dev
  libzxing-dev libpng-dev libturbojpeg0-dev
  # importing: KeePass key derivation, the XML reader, 1Password's zip archives
  libargon2-dev libexpat1-dev libzip-dev
  breeze-icon-theme fonts-noto-color-emoji
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine util-linux desktop-file-utils valgrind strace
  xvfb xauth x11-utils imagemagick dbus
  # manual pages, icons, metadata checks, the Debian package and its checks
  help2man librsvg2-bin appstream dpkg-dev lintian
  # peers for interoperability tests and fixtures
  age gnupg gnupg1 rnp nodejs npm oathtool qrencode zbar-tools
  # peers of the import tests; File::KDBX remakes the committed KDBX 4 fixtures
  keepassxc pass libfile-kdbx-perl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from outside Debian's packages with npm bundled; accept working binaries.
if command -v node >/dev/null && command -v npm >/dev/null; then
  kept=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || kept+=("$p"); done
  missing=("${kept[@]+"${kept[@]}"}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  for p in "${missing[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || { echo "setup: failed to install $p" >&2; exit 1; }
  done
fi

# The npm peer, pinned by tests/interop/package-lock.json.
if [[ ! -d tests/interop/node_modules/age-encryption ]]; then
  echo "setup: installing the npm peer age-encryption"
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)
fi
test -f tests/interop/node_modules/age-encryption/package.json || { echo "setup: age-encryption missing" >&2; exit 1; }
