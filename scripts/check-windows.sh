#!/usr/bin/env bash
# Syntax check of the platform-neutral audio and signal-processing sources
# for Windows: each is compiled (-fsyntax-only) against MinGW-w64's headers,
# so that the same sources that run on the project's Linux declarations also
# build on the real platform's. The echo canceller's source is left out: its
# library is not available for Windows here. Nothing from platform/ is
# compiled; the sources reach the platform through platform/core_audio.h,
# which includes the Windows headers there.
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$CXX" >/dev/null; then
  echo "check-windows: $CXX not found (package g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

# Sources whose libraries have no Windows build here.
EXCLUDED=(dsp/echo_canceller.cpp)

mapfile -t sources < <(ls audio/*.cpp dsp/*.cpp 2>/dev/null | sort)
checked=0
failed=0
for src in "${sources[@]}"; do
  for ex in "${EXCLUDED[@]}"; do
    [ "$src" = "$ex" ] && continue 2
  done
  if ! "$CXX" -fsyntax-only -std=c++20 -I. "$src"; then
    echo "check-windows: $src does not compile for Windows" >&2
    failed=$((failed + 1))
  fi
  checked=$((checked + 1))
done
echo "check-windows: $((checked - failed)) of $checked sources compile for Windows"
[ "$failed" -eq 0 ]
