#!/usr/bin/env bash
# Installs a build into a fresh folder and checks that everything the desktop
# and the user need is in place: the user's programs (and none of the rig's
# and benchmarks' programs), the desktop entry (valid by the desktop's own
# rules, naming a program and an icon that are installed) and the 32 x 32
# application icon.
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/ql-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
check() {  # description, test...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}
for program in quietlark quietlark-headless quietlark-eval quietlark-cable quietlark-check; do
  check "bin/$program is an installed program" test -x "$prefix/bin/$program"
done
# The rig's programs (rig/) and the benchmark program (bench/) stay in the
# build.
for program in quietlark-passthrough quietlark-echo-wavs quietlark-queue-floor; do
  check "bin/$program is not installed" test ! -e "$prefix/bin/$program"
done
desktop="$prefix/share/applications/quietlark.desktop"
icon="$prefix/share/icons/hicolor/32x32/apps/quietlark.png"
check "desktop entry installed" test -f "$desktop"
check "desktop entry is valid" desktop-file-validate "$desktop"
check "desktop entry starts quietlark" grep -qx 'Exec=quietlark' "$desktop"
check "desktop entry names the icon" grep -qx 'Icon=quietlark' "$desktop"
check "desktop entry is in the audio menus" grep -qx 'Categories=AudioVideo;Audio;' "$desktop"
check "icon installed" test -f "$icon"
check "icon is a 32 x 32 PNG with alpha" \
  bash -c "identify -format '%m %w %h %[channels]' '$icon' | grep -q '^PNG 32 32 srgba'"
exit $fail
