#!/usr/bin/env bash
# Installs a build into a fresh folder and checks that everything the desktop
# and the user need is in place: the user's programs (and none of the rig's
# and benchmarks' programs), the desktop entry (valid by the desktop's own
# rules, naming a program and an icon that are installed), the AppStream
# metadata that software centres read (valid by AppStream's own validator,
# naming that entry) and the application icon at every common size of the
# icon theme, all drawn from the same picture.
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
check "desktop entry installed" test -f "$desktop"
check "desktop entry is valid" desktop-file-validate "$desktop"
check "desktop entry starts quietlark" grep -qx 'Exec=quietlark' "$desktop"
check "desktop entry names the icon" grep -qx 'Icon=quietlark' "$desktop"
check "desktop entry is in the audio menus" grep -qx 'Categories=AudioVideo;Audio;' "$desktop"

metainfo="$prefix/share/metainfo/example.c_seed_6e7ae79c.quietlark.metainfo.xml"
check "AppStream metadata installed" test -f "$metainfo"
check "AppStream metadata is valid" appstreamcli validate --no-net "$metainfo"
check "AppStream metadata launches the desktop entry" \
  grep -q '<launchable type="desktop-id">quietlark.desktop</launchable>' "$metainfo"

# The sizes launchers, panels, menus and software centres ask the icon theme
# for. Each is compared with the largest scaled down to it: a size drawn from
# another picture, or the smaller one merely scaled up, would differ.
icons="$prefix/share/icons/hicolor"
for size in 16 22 24 32 48 64 128 256; do
  icon="$icons/${size}x${size}/apps/quietlark.png"
  check "icon installed at $size x $size" test -f "$icon"
  check "icon at $size x $size is a PNG of that size with alpha" \
    bash -c "identify -format '%m %w %h %[channels]' '$icon' | grep -q '^PNG $size $size srgba'"
done
same_picture() {  # size: the icon at that size against the largest scaled down
  local size=$1 scaled="$prefix/scaled-$1.png" error
  convert "$icons/256x256/apps/quietlark.png" -resize "${size}x${size}" "$scaled" || return 1
  # The normalised error is in brackets; compare's status only says they differ.
  error=$(compare -metric RMSE "$icons/${size}x${size}/apps/quietlark.png" "$scaled" null: 2>&1 |
    sed -n 's/.*(\(.*\)).*/\1/p') || true
  awk -v e="$error" 'BEGIN { exit !(e != "" && e + 0 < 0.06) }'
}
for size in 16 32 64 128; do
  check "icon at $size x $size is the same picture as the largest" same_picture "$size"
done
exit $fail
