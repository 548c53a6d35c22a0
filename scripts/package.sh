#!/usr/bin/env bash
# Builds the Debian package of Quietlark: a release build in build/package
# with Debian's hardening flags, `cpack -G DEB` with the library dependencies
# computed by dpkg-shlibdeps, then lintian, which must report no errors.
# Prints the path of the .deb on the last line of its output.
# Usage: scripts/package.sh            (JOBS=N to change the build's -j)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/package
bash scripts/install-deps.sh

# Debian's build flags with all hardening (stack protector, fortified calls,
# read-only relocations bound at start-up) but without -g: the package's
# programs are stripped anyway.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1" | sed -e 's/\(^\| \)-g\( \|$\)/\1/'; }
cxxflags="$(flags CPPFLAGS) $(flags CXXFLAGS)"
cflags="$(flags CPPFLAGS) $(flags CFLAGS)"
ldflags=$(flags LDFLAGS)

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUIETLARK_BUILD_UI=ON -DQUIETLARK_BUILD_BENCH=OFF -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
nice cmake --build "$BUILD" -j "${JOBS:-2}"

rm -f "$BUILD"/quietlark_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
debs=("$BUILD"/quietlark_*_"$(dpkg --print-architecture)".deb)
deb=${debs[0]}
if [ ! -f "$deb" ]; then
  echo "package.sh: cpack made no quietlark_*.deb in $BUILD" >&2
  exit 1
fi

# Errors fail the package; warnings and notes are shown for the reader.
lintian_out=$(lintian --display-info "$deb" 2>&1) || true
[ -n "$lintian_out" ] && printf '%s\n' "$lintian_out"
if printf '%s\n' "$lintian_out" | grep -q '^E: '; then
  echo "package.sh: lintian reports errors in $deb" >&2
  exit 1
fi
echo "$deb"
