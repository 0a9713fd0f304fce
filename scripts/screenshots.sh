#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Screenshots taken under Xvfb.
#   scripts/screenshots.sh [output folder]  the main window in each of the five themes, for a
#                                            person to look at (not committed; build/screenshots)
#   scripts/screenshots.sh docs             the user guide's pictures in docs/: the main window,
#                                            the settings and the address book (keyfern-docshots)
# Needs build/keyfern (built here when missing), Xvfb and ImageMagick's import.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/screenshots}
bin=${KEYFERN_BIN:-build/keyfern}
if [[ "$out" == docs ]]; then
  [[ -x build/keyfern-docshots ]] || cmake --build build --target keyfern-docshots -j2
else
  [[ -x "$bin" ]] || cmake --build build --target keyfern -j2
fi
command -v Xvfb >/dev/null || { echo "screenshots: Xvfb is missing (scripts/setup.sh installs it)" >&2; exit 1; }
command -v import >/dev/null || { echo "screenshots: ImageMagick's import is missing (scripts/setup.sh installs it)" >&2; exit 1; }
mkdir -p "$out"

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A free display number.
display=99
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.1; done

if [[ "$out" == docs ]]; then
  home="$work/home-docs"
  mkdir -p "$home/.config" "$home/runtime"
  chmod 700 "$home/runtime"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/runtime" DISPLAY=":$display" \
    QT_QPA_PLATFORM=xcb build/keyfern-docshots docs "Light Mode"
  exit 0
fi

# A small vault so the tree has rows to show.
vault="$work/vault"
mkdir -p "$vault/email" "$vault/banking" "$vault/recipients" "$vault/.trash"
for f in email/personal.pq email/work.pq banking/checking.gpg notes.pq; do printf 'x' >"$vault/$f"; done
chmod -R go-rwx "$vault"

for theme in "System Default" "Dark Mode" "Light Mode" "Premium Dark" "Premium Light"; do
  home="$work/home-${theme// /-}"
  conf="$home/.config/org.keyfern.Keyfern"
  mkdir -p "$conf" "$home/runtime"
  chmod 700 "$home/runtime"
  cat >"$conf/keyfern.conf" <<CONF
[General]
AppTheme=$theme
LastDirectoryLoaded=$vault
GPGEnabled=true
CONF
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/runtime" DISPLAY=":$display" \
    QT_QPA_PLATFORM=xcb "$bin" >"$work/log-${theme// /-}.txt" 2>&1 &
  app_pid=$!
  sleep 3
  file="$out/main-window-${theme// /-}.png"
  DISPLAY=":$display" import -window root -crop 1200x800+0+0 "$file"
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  echo "screenshots: $file"
done
