#!/usr/bin/env bash
# Syntax check of the platform-neutral layers for Windows: every source of the
# audio and dsp libraries, as the build lists them, is compiled
# (-fsyntax-only) against MinGW-w64's headers, so that the same sources that
# run on the project's Linux declarations also build on the real platform's.
# Nothing from platform/ is compiled; the sources reach the platform through
# platform/core_audio.h, which includes the Windows headers there.
# Usage: check-windows.sh [BUILD_DIR]   (a configured build; default build/werror)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/werror}
list=$build/windows_sources.txt
if [ ! -f "$list" ]; then
  echo "check-windows: $list not found; configure $build first" >&2
  exit 1
fi
CXX=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$CXX" >/dev/null; then
  echo "check-windows: $CXX not found (package g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

# The echo canceller's library ships its headers for every platform; only
# its compiled form is missing here, which a syntax check does not need.
WEBRTC_FLAGS=(-DWEBRTC_AUDIO_PROCESSING_ONLY_BUILD -DWEBRTC_WIN -isystem /usr/include/webrtc_audio_processing)

mapfile -t sources < <(grep -v '^$' "$list")
checked=0
failed=0
for src in "${sources[@]}"; do
  if ! "$CXX" -fsyntax-only -std=c++20 -I. "${WEBRTC_FLAGS[@]}" "$src"; then
    echo "check-windows: $src does not compile for Windows" >&2
    failed=$((failed + 1))
  fi
  checked=$((checked + 1))
done
echo "check-windows: $((checked - failed)) of $checked sources compile for Windows"
[ "$failed" -eq 0 ]
