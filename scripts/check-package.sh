#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package from a build folder and checks it as a user receives it: the
# control fields and file list (dpkg-deb), lintian, the programs run from the unpacked
# package with nothing of the build folder in reach, and the desktop entry and AppStream
# metadata validated where the package puts them.
#
#   scripts/check-package.sh [BUILD_DIR]      (default: build, or $BUILD_DIR)
#
# The build folder is the one the test run made; the build step below only catches up.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-${BUILD_DIR:-build}}")
for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "check-package: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
fail() { echo "check-package: $*" >&2; exit 1; }

cmake --build "$BUILD" -j"$(nproc)"
rm -f "$BUILD"/keyfern_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
debs=("$BUILD"/keyfern_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one package in $BUILD, found: ${debs[*]}"
deb=${debs[0]}
echo "check-package: $deb"

dpkg-deb --info "$deb"
depends=$(dpkg-deb --field "$deb" Depends)
# Linked libraries come from dpkg-shlibdeps, with versions; the plugins are named by hand.
for dep in 'libqt6widgets6 (>=' 'librnp0 (>=' 'libssl3 (>=' 'libc6 (>=' qt6-qpa-plugins libqt6svg6 breeze-icon-theme; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

contents=$(dpkg-deb --contents "$deb")
echo "$contents"
files=$(awk '{print $NF}' <<<"$contents" | sed 's|^\./|/|')
expected=(
  /usr/bin/keyfern /usr/bin/keyfern-age /usr/bin/keyfern-cli
  /usr/libexec/keyfern/keyfern-cli-full /usr/libexec/keyfern/keyfern-clipboard
  /usr/share/man/man1/keyfern.1.gz /usr/share/man/man1/keyfern-age.1.gz /usr/share/man/man1/keyfern-cli.1.gz
  /usr/share/bash-completion/completions/keyfern-cli /usr/share/zsh/vendor-completions/_keyfern-cli
  /usr/share/applications/org.keyfern.Keyfern.desktop
  /usr/share/metainfo/org.keyfern.Keyfern.metainfo.xml
  /usr/share/icons/hicolor/scalable/apps/org.keyfern.Keyfern.svg
  /usr/share/doc/keyfern/copyright /usr/share/doc/keyfern/changelog.Debian.gz
  /usr/share/lintian/overrides/keyfern
)
for size in 16 22 24 32 48 64 128 256 512; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/org.keyfern.Keyfern.png")
done
for f in "${expected[@]}"; do
  grep -qxF "$f" <<<"$files" || fail "the package lacks $f"
done
# Nothing built only for development: test programs, benchmarks, the screenshot taker.
if grep -E '(^|/)(test_[^/]*|[^/]*_bench|keyfern-docshots|tests?|bench)(/|$)' <<<"$files"; then
  fail "the package holds development files (above)"
fi

# lintian's notes are shown; an error or a warning fails the check. The package's one override
# says why it applies (packaging/lintian-overrides).
lintian --fail-on error,warning --display-info "$deb"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
bin=$unpacked/usr/bin
run() { env -u LD_LIBRARY_PATH -u DISPLAY -u WAYLAND_DISPLAY "$@"; }
for exe in "$bin"/* "$unpacked"/usr/libexec/keyfern/*; do
  if run ldd "$exe" | grep 'not found'; then fail "$(basename "$exe") misses libraries"; fi
done
version=$(dpkg-deb --field "$deb" Version)
version=${version%-*}
# The version line, then the licence as GNU programs print it.
for program in keyfern-age keyfern keyfern-cli; do
  text=$(run "$bin/$program" --version)
  [[ $(head -n1 <<<"$text") == "$program "*"$version" ]] || fail "$program --version is not $version"
  [[ $text == *"License GPL-3.0-or-later"* ]] || fail "$program --version names no licence"
done
grep -q '^License: GPL-3.0-or-later$' "$unpacked/usr/share/doc/keyfern/copyright" || fail "copyright names no GPL-3.0-or-later"
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$unpacked/usr/share/metainfo/org.keyfern.Keyfern.metainfo.xml" \
  || fail "the metainfo names no project licence"
# The whole text first: grep -q stops reading at its match, and the program's next write
# would end it with SIGPIPE.
[[ $(run "$bin/keyfern" --help) == "Usage: keyfern "* ]] || fail "keyfern --help"
[[ $(run "$bin/keyfern-cli" --help) == "Usage: keyfern-cli"* ]] || fail "keyfern-cli --help"
# The unpacked keyfern-age does real work: a post-quantum key, and a round trip through it.
run "$bin/keyfern-age" keygen --pq -o "$unpacked/key.txt" 2>/dev/null
printf 'secret line\n' >"$unpacked/plain.txt"
run "$bin/keyfern-age" -e -i "$unpacked/key.txt" -o "$unpacked/secret.pq" "$unpacked/plain.txt"
[[ $(run "$bin/keyfern-age" -d -i "$unpacked/key.txt" "$unpacked/secret.pq") == "secret line" ]] || fail "keyfern-age round trip"
rm -f "$unpacked/key.txt" "$unpacked/plain.txt" "$unpacked/secret.pq"

# The desktop entry and the metadata as installed. Hints and pedantic notes are shown but
# pass: the entry's only hint asks for a main category beside Security (Settings or System),
# which would file Keyfern under the wrong menu; the metadata's only pedantic note is the
# capital K of org.keyfern.Keyfern, which the running window announces as its desktop file
# name and which keys the preference folder, so it stays.
desktop=$unpacked/usr/share/applications/org.keyfern.Keyfern.desktop
desktop-file-validate "$desktop"
[[ -z $(desktop-file-validate --no-hints "$desktop") ]] || fail "desktop-file-validate reports problems"
appstreamcli validate --no-net --pedantic "$unpacked/usr/share/metainfo/org.keyfern.Keyfern.metainfo.xml"
appstreamcli validate-tree --no-net "$unpacked"
echo "check-package: $(basename "$deb") is fine"
