#!/usr/bin/env bash
# Runs a command with what the live and window tests need around it: a
# private sound server with the rig's virtual devices ("Speakers",
# "Microphone", "Virtual Cable", a simulated room), stopped again when the
# command ends. The command sees the server through PULSE_SERVER and the
# other variables scripts/audio-rig.sh prints, and finds the rig script
# itself in QUIETLARK_AUDIO_RIG, so that a test can start a rig of its own
# with other options. QUIETLARK_RIG_OPTIONS passes options to the shared rig;
# QUIETLARK_NO_RIG=1 runs the command without one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export QUIETLARK_AUDIO_RIG="$here/audio-rig.sh"

if [ "${QUIETLARK_NO_RIG:-0}" = 1 ] || ! command -v pulseaudio >/dev/null; then
  exec "$@"
fi

unset QUIETLARK_RIG_DIR
# shellcheck disable=SC2086
eval "$("$QUIETLARK_AUDIO_RIG" start ${QUIETLARK_RIG_OPTIONS:-})"
trap '"$QUIETLARK_AUDIO_RIG" stop' EXIT
trap 'exit 130' INT TERM
"$@"
