#!/usr/bin/env bash
# Sets up the machine, builds Quietlark and runs its main job: on a desktop
# with a sound server of its own, the program's window; anywhere else (a
# fresh server, a CI box) a live demonstration on a private sound server
# (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"

# Asks the user's own sound server, never starting one just for the question.
own_sound_server() {
  local conf rc
  conf=$(mktemp)
  printf 'autospawn = no\n' >"$conf"
  rc=0
  PULSE_CLIENTCONFIG=$conf timeout 5 pactl info >/dev/null 2>&1 || rc=1
  rm -f "$conf"
  return $rc
}

if [ -x build/release/quietlark ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } &&
  own_sound_server; then
  exec build/release/quietlark "$@"
fi
exec bash scripts/demo.sh --build build/release "$@"
