#!/usr/bin/env bash
# The canceller on a rig's own signals, without the program's live timing:
# plays the spoken call of scripts/make-conversation.sh on a private rig,
# records what Quietlark would capture there (the "Microphone" source and
# the loudspeaker's monitor), then cleans the recorded microphone with the
# recorded monitor as the loudspeaker by the real processing on simulated
# devices (quietlark-eval) and measures it with quietlark-echo-report. A
# figure that differs between the servers here comes from their signals,
# not from how the program's streams run on them.
#
# On PipeWire one recorder links both inputs on one clock; on PulseAudio
# two recorders run side by side, started together (the null sinks share
# the server's clock, so only their start differs, by a few milliseconds,
# as the program's own two streams do).
#
# Usage: bench/rig_signals.sh [--server pulse|pipewire] [--build DIR]
#                             [--rooms "30 150 300"] [--calls N] [--out DIR]
# Writes results.tsv (server, room, call, the near end's level change while
# both talk and alone, the echo removed) and keeps the recordings. Takes
# about 40 s per call. Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/release
server=pulse
rooms="30 150 300"
calls=3
out=
while [ $# -gt 0 ]; do
  case $1 in
  --server) server=$2; shift 2 ;;
  --build) build=$2; shift 2 ;;
  --rooms) rooms=$2; shift 2 ;;
  --calls) calls=$2; shift 2 ;;
  --out) out=$2; shift 2 ;;
  *) echo "rig_signals: unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$server" = pulse ] || [ "$server" = pipewire ] ||
  { echo "rig_signals: --server is pulse or pipewire, not '$server'" >&2; exit 2; }
[[ $calls =~ ^[1-9][0-9]*$ ]] || { echo "rig_signals: --calls wants a count, not '$calls'" >&2; exit 2; }
for value in $rooms; do
  [[ $value =~ ^[0-9]+$ ]] || { echo "rig_signals: a room is whole milliseconds, not '$value'" >&2; exit 2; }
done
for tool in "$build/quietlark-eval" "$build/quietlark-echo-report"; do
  [ -x "$tool" ] || { echo "rig_signals: $tool is missing (build first)" >&2; exit 1; }
done
[ -n "$out" ] || out=out/rig-signals-$server-$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
out=$(cd "$out" && pwd)
scripts/make-conversation.sh "$out/signals"

rig_up=0
recorders=()
cleanup() {
  local pid
  for pid in "${recorders[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  recorders=()
  if [ $rig_up = 1 ]; then
    "$root/scripts/audio-rig.sh" stop >/dev/null || true
    rig_up=0
  fi
}
trap cleanup EXIT

# record_call ROOM_MS DIR: mic.wav (mono) and speaker.wav (stereo) in DIR.
record_call() {
  local room_ms=$1 dir=$2 rig_args=(start --tap --room-ms "$1")
  [ "$server" = pulse ] || rig_args+=(--server "$server")
  eval "$("$root/scripts/audio-rig.sh" "${rig_args[@]}")"
  rig_up=1
  if [ "$server" = pipewire ]; then
    # The talkers' player records the microphone left and the loudspeaker's
    # monitor right; the far end plays alike on both of its channels.
    scripts/play-conversation.sh --right speakers "$out/signals" "$dir/both.wav"
    sox -V1 "$dir/both.wav" "$dir/mic.wav" remix 1
    sox -V1 "$dir/both.wav" "$dir/speaker.wav" remix 2 2
    rm -f "$dir/both.wav"
  else
    parecord -d microphone --rate=48000 --channels=1 --format=float32le --latency-msec=20 \
      --file-format=wav "$dir/mic-raw.wav" &
    recorders+=($!)
    parecord -d speakers.monitor --rate=48000 --channels=2 --format=float32le \
      --latency-msec=20 --file-format=wav "$dir/speaker-raw.wav" &
    recorders+=($!)
    # The tap is not needed; the call is.
    scripts/play-conversation.sh "$out/signals" "$dir/tap.wav"
    local pid
    for pid in "${recorders[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
    wait "${recorders[@]}" 2>/dev/null || true
    recorders=()
    rm -f "$dir/tap.wav"
    # Both as long as the shorter one, so the processing sees them together.
    local frames mic_frames
    frames=$(soxi -s "$dir/speaker-raw.wav" 2>/dev/null)
    mic_frames=$(soxi -s "$dir/mic-raw.wav" 2>/dev/null)
    [ "$mic_frames" -lt "$frames" ] && frames=$mic_frames
    sox -V1 "$dir/mic-raw.wav" "$dir/mic.wav" trim 0 "${frames}s"
    sox -V1 "$dir/speaker-raw.wav" "$dir/speaker.wav" trim 0 "${frames}s"
    rm -f "$dir/mic-raw.wav" "$dir/speaker-raw.wav"
  fi
  "$root/scripts/audio-rig.sh" stop >/dev/null
  rig_up=0
}

printf 'server\troom_ms\tcall\tdouble_talk_near_change_db\tnear_change_db\tsteady_erle_db\n' \
  >"$out/results.tsv"
for room_ms in $rooms; do
  for call in $(seq 1 "$calls"); do
    dir=$out/$server-$room_ms/call-$call
    mkdir -p "$dir"
    record_call "$room_ms" "$dir"
    "$build/quietlark-eval" --mic "$dir/mic.wav" --speaker "$dir/speaker.wav" \
      --out "$dir/out.wav" >"$dir/eval.txt"
    "$build/quietlark-echo-report" --far "$out/signals/far.wav" --near "$out/signals/near.wav" \
      --before "$dir/mic.wav" --after "$dir/out.wav" --windows "$dir/levels.tsv" >"$dir/report.txt"
    awk -v s="$server" -v r="$room_ms" -v c="$call" '
      { v[$1] = $2 }
      END { printf "%s\t%s\t%s\t%s\t%s\t%s\n", s, r, c, v["double_talk_near_change_db"],
            v["near_change_db"], v["steady_erle_db"] }' "$dir/report.txt" | tee -a "$out/results.tsv"
  done
done
