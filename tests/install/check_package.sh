#!/usr/bin/env bash
# Checks the Debian package that scripts/package.sh built: the installed
# programs and nothing the tests use, the desktop entry, the AppStream
# metadata, the icon at every common size, the autostart entry, manual pages
# and documentation; a Depends line that names the
# package of every library the programs load; stripped programs that start
# from the unpacked package; and lintian without errors.
# Usage: check_package.sh PATH/quietlark_VERSION_ARCH.deb
set -euo pipefail
deb=$1
root=$(mktemp -d /tmp/ql-package-XXXXXX)
trap 'rm -rf "$root"' EXIT

fail=0
check() {  # description, test...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
has() { grep -qx "./$1" <<<"$listing"; }
lacks() { ! grep -q "$1" <<<"$listing"; }

programs=(quietlark quietlark-headless quietlark-eval quietlark-echo-report quietlark-demo quietlark-cable
  quietlark-check)
for program in "${programs[@]}"; do
  check "usr/bin/$program is in the package" has "usr/bin/$program"
  check "its manual page is in the package" has "usr/share/man/man1/$program.1.gz"
done
for program in quietlark-passthrough quietlark-echo-wavs quietlark-queue-floor quietlark_write_icon_png \
  _tests; do
  check "no $program in the package" lacks "$program"
done
desktop=usr/share/applications/quietlark.desktop
autostart=usr/share/quietlark/quietlark-autostart.desktop
metainfo=usr/share/metainfo/example.c_seed_6e7ae79c.quietlark.metainfo.xml
icon_sizes=(16 22 24 32 48 64 128 256)
icons=()
for size in "${icon_sizes[@]}"; do icons+=("usr/share/icons/hicolor/${size}x${size}/apps/quietlark.png"); done
for file in "$desktop" "$autostart" "$metainfo" "${icons[@]}" usr/share/doc/quietlark/copyright \
  usr/share/doc/quietlark/changelog.gz; do
  check "$file is in the package" has "$file"
done
check "nothing outside /usr" bash -c '! grep -v "^\./usr/\|^\./$" <<<"$0"' "$listing"

field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
check "file named after package, version and architecture" \
  test "$(basename "$deb")" = "quietlark_${version}_$(field Architecture).deb"
depends=$(field Depends)
echo "Depends: $depends"
# The package names in Depends, one a line, without versions; alternatives
# count as named.
depends_names=$(sed -e 's/([^)]*)//g' -e 's/[,|]/\n/g' <<<"$depends" | tr -d ' ')
depends_on() { grep -Fxq -- "$1" <<<"$depends_names"; }
for package in libc6 libstdc++6 libpulse0 libgtk-3-0 libwebrtc-audio-processing1 libsndfile1 \
  libsamplerate0 libdbus-1-3; do
  check "Depends names $package" depends_on "$package"
done

dpkg-deb -x "$deb" "$root"
for entry in "$desktop" "$autostart"; do
  check "$entry is valid" desktop-file-validate "$root/$entry"
  check "$entry starts the packaged quietlark" grep -qx 'Exec=quietlark' "$root/$entry"
done
check "the autostart entry is not switched off" \
  bash -c '! grep -Eq "^(Hidden=true|X-GNOME-Autostart-enabled=false)" "$0"' "$root/$autostart"
check "$metainfo is valid" appstreamcli validate --no-net "$root/$metainfo"
check "$metainfo launches the packaged desktop entry" \
  grep -q '<launchable type="desktop-id">quietlark.desktop</launchable>' "$root/$metainfo"
for size in "${icon_sizes[@]}"; do
  icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/quietlark.png"
  check "the icon at $size x $size is a PNG of that size with alpha" \
    bash -c "identify -format '%m %w %h %[channels]' '$icon' | grep -q '^PNG $size $size srgba'"
done

# Sets package to the package that holds the library at $1 ("?" if none);
# dpkg knows a library by one of its paths, with or without /usr.
declare -A owners
find_owner() {
  local path=$1 real candidate
  package=${owners[$path]:-}
  [ -n "$package" ] && return 0
  real=$(readlink -f "$path") || real=$path
  for candidate in "$path" "$real" "${path#/usr}" "${real#/usr}" "/usr$path" "/usr$real"; do
    package=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) || true
    [ -n "$package" ] && break
  done
  package=${package:-?}
  owners[$path]=$package
}

# Every library a program needs itself must come from a package that Depends
# names (what those libraries need is their packages' business).
for program in "${programs[@]}"; do
  binary=$root/usr/bin/$program
  check "$program is stripped" bash -c '! readelf -S "$0" | grep -q "\.symtab\|\.debug_"' "$binary"
  loaded=$(ldd "$binary")
  for needed in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(awk -v lib="$needed" '$1 == lib && $3 ~ /^\// {print $3}' <<<"$loaded")
    package="?"
    [ -n "$path" ] && find_owner "$path"
    check "$program's $needed comes from a package in Depends ($package)" depends_on "$package"
  done
done
check "the packaged quietlark-headless starts and prints its usage" \
  bash -c '"$0" --help | grep -q "^usage: quietlark-headless"' "$root/usr/bin/quietlark-headless"
check "the packaged quietlark-check starts and prints its usage" \
  bash -c '"$0" --help | grep -q "^usage: quietlark-check"' "$root/usr/bin/quietlark-check"
check "the packaged quietlark-eval rejects a call without files" \
  bash -c '"$0" >/dev/null 2>&1; test $? -eq 2' "$root/usr/bin/quietlark-eval"

lintian_out=$(lintian "$deb" 2>&1) || true
[ -n "$lintian_out" ] && printf '%s\n' "$lintian_out"
check "lintian reports no errors" bash -c '! grep -q "^E: " <<<"$0"' "$lintian_out"
exit $fail
