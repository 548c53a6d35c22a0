#!/usr/bin/env bash
# The near end's level while both talk against the two talkers' timing:
# the spoken call of scripts/make-conversation.sh, mixed offline into a
# microphone with an exact echo (the far end after the room's delay) and
# the near end moved by a few milliseconds against the far end, cleaned by
# the real processing on simulated devices (quietlark-eval) and measured
# by quietlark-echo-report. Nothing but the talkers' timing changes from
# one column to the next, so the spread of a row is what the rig's players
# alone can move the figure by.
#
# Usage: bench/talker_timing.sh [--build DIR] [--rooms "30 150 300"]
#                               [--shifts "-20 -10 -5 0 5 10 20"]
# A positive shift starts the near end later against the far end. Takes
# about a second per cell. Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
rooms="30 150 300"
shifts="-20 -10 -5 0 5 10 20"
while [ $# -gt 0 ]; do
  case $1 in
  --build) build=$2; shift 2 ;;
  --rooms) rooms=$2; shift 2 ;;
  --shifts) shifts=$2; shift 2 ;;
  *) echo "talker_timing: unknown option $1" >&2; exit 2 ;;
  esac
done
for value in $rooms; do
  [[ $value =~ ^[0-9]+$ ]] || { echo "talker_timing: a room is whole milliseconds, not '$value'" >&2; exit 2; }
done
for value in $shifts; do
  [[ $value =~ ^-?[0-9]+$ ]] || { echo "talker_timing: a shift is whole milliseconds, not '$value'" >&2; exit 2; }
done
for tool in "$build/quietlark-eval" "$build/quietlark-echo-report"; do
  [ -x "$tool" ] || { echo "talker_timing: $tool is missing (build first)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scripts/make-conversation.sh "$work/call"
rate_hz=48000
frames_per_ms=$((rate_hz / 1000))

# pad FILE MS OUT: FILE with MS of silence in front.
pad() { sox "$1" "$3" pad "$(($2 * frames_per_ms))s" 0; }

printf 'room'
for shift_ms in $shifts; do printf '\t%+d ms' "$shift_ms"; done
printf '\n'
for room_ms in $rooms; do
  printf '%s ms' "$room_ms"
  for shift_ms in $shifts; do
    # The later talker gets the shift as silence in front; the loudspeaker
    # plays the far end as the microphone's echo has it, a room earlier.
    near_pad_ms=0 far_pad_ms=0
    if [ "$shift_ms" -ge 0 ]; then near_pad_ms=$shift_ms; else far_pad_ms=$((-shift_ms)); fi
    pad "$work/call/near.wav" "$near_pad_ms" "$work/near.wav"
    pad "$work/call/far.wav" "$far_pad_ms" "$work/speaker.wav"
    pad "$work/call/far.wav" "$((far_pad_ms + room_ms))" "$work/echo.wav"
    sox -m "$work/near.wav" "$work/echo.wav" "$work/mic.wav"
    "$build/quietlark-eval" --mic "$work/mic.wav" --speaker "$work/speaker.wav" \
      --out "$work/out.wav" >/dev/null
    figure=$("$build/quietlark-echo-report" --far "$work/speaker.wav" --near "$work/near.wav" \
      --before "$work/mic.wav" --after "$work/out.wav" |
      awk '$1 == "double_talk_near_change_db" { print $2 }')
    printf '\t%s dB' "$figure"
  done
  printf '\n'
done
