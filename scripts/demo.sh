#!/usr/bin/env bash
# Quietlark's main job, shown on a private sound server: a short call in
# which the other side's voice plays from "Speakers", reaches the
# "Microphone" through a simulated room, and the person at the microphone
# talks too. quietlark-headless cleans the microphone live into "Virtual
# Cable". Prints how much echo was removed and writes, into the folder it
# names: before.wav (the microphone), after.wav (the cable), echo-level.png
# (the echo level over time), levels.tsv and report.txt.
#
# Usage: scripts/demo.sh [--build DIR] [--out DIR] [--room-ms N] [--room-gain-db G]
# Needs the programs built in DIR (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build/release
out=out/demo-$(date +%Y%m%d-%H%M%S)
room_ms=150
room_gain_db=0
while [ $# -gt 0 ]; do
  case $1 in
  --build) build=$2; shift 2 ;;
  --out) out=$2; shift 2 ;;
  --room-ms) room_ms=$2; shift 2 ;;
  --room-gain-db) room_gain_db=$2; shift 2 ;;
  *) printf 'demo: unknown option %q\n' "$1" >&2; exit 2 ;;
  esac
done
# The room's figures go to the rig's modules and into the plot's title.
[[ $room_ms =~ ^[0-9]+$ ]] || { printf 'demo: --room-ms wants whole milliseconds, got %q\n' "$room_ms" >&2; exit 2; }
[[ $room_gain_db =~ ^-?[0-9]+(\.[0-9]+)?$ ]] ||
  { printf 'demo: --room-gain-db wants a number of dB, got %q\n' "$room_gain_db" >&2; exit 2; }

headless=$build/quietlark-headless
report=$build/quietlark-echo-report
# QUIETLARK_DEMO_CLEANER=passthrough runs the rig's plain pass-through in
# the program's place: the same recording, nothing cancelled.
cleaner=${QUIETLARK_DEMO_CLEANER:-headless}
if [ "$cleaner" = headless ] && [ ! -x "$headless" ]; then
  echo "demo: $headless is not built; showing the offline demonstration instead." >&2
  exec "$build/quietlark-demo"
fi
[ -x "$report" ] || { echo "demo: $report is not built" >&2; exit 1; }
for tool in pulseaudio pactl parecord paplay espeak-ng sox gnuplot; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

mkdir -p -- "$out"
# From here on an absolute path, so that no program reads it as an option.
out=$(cd -- "$out" && pwd)
echo "Quietlark demonstration: a call with echo, cleaned live on a private sound server."
echo "  room: the loudspeaker reaches the microphone after $room_ms ms"
printf '  writing to %q\n' "$out"

"$root/scripts/make-conversation.sh" "$out/signals"

rig_started=0
cleaner_pid=
finish() {
  if [ -n "$cleaner_pid" ]; then
    kill -INT "$cleaner_pid" 2>/dev/null || true
    wait "$cleaner_pid" 2>/dev/null || true
  fi
  [ $rig_started = 1 ] && "$root/scripts/audio-rig.sh" stop
  return 0
}
trap finish EXIT
unset QUIETLARK_RIG_DIR
eval "$("$root/scripts/audio-rig.sh" start --tap --room-ms "$room_ms" --room-gain-db "$room_gain_db")"
rig_started=1

if [ "$cleaner" = headless ]; then
  "$headless" --mic Microphone --speaker Speakers --output "Virtual Cable" >"$out/headless.log" 2>&1 &
  cleaner_pid=$!
else
  "$build/quietlark-passthrough" --from microphone --to cable >"$out/headless.log" 2>&1 &
  cleaner_pid=$!
fi
if [ "$cleaner" = headless ]; then
  "$root/scripts/wait-for-streams.sh" "$out/headless.log" "$cleaner_pid"
fi
# A moment for the streams to settle before anyone talks.
sleep 1
kill -0 "$cleaner_pid" 2>/dev/null || {
  echo "demo: the cleaner stopped at once:" >&2
  cat "$out/headless.log" >&2
  exit 1
}

echo "  playing the call (about 35 s) ..."
"$root/scripts/play-conversation.sh" "$out/signals" "$out/tap.wav"
finish
cleaner_pid=
rig_started=0

sox -V1 "$out/tap.wav" "$out/before.wav" remix 1
sox -V1 "$out/tap.wav" "$out/after.wav" remix 2
"$report" --far "$out/signals/far.wav" --near "$out/signals/near.wav" --tap "$out/tap.wav" \
  --windows "$out/levels.tsv" >"$out/report.txt"
rm -f "$out/tap.wav"

figure() { awk -v k="$1" '$1 == k { print $2 }' "$out/report.txt"; }
# gnuplot never sees a path: the levels go in as a data block of the
# script on its standard input, and the PNG comes out on its standard
# output, into a file of the demonstration's own folder.
{
  cat <<'EOF'
set terminal pngcairo size 1100,500 font ",11"
set output
EOF
  printf 'set title "Echo level over time: microphone before and after Quietlark (room delay %d ms)"\n' \
    "$room_ms"
  cat <<'EOF'
set xlabel "time (s)"
set ylabel "level (dB re full scale)"
set y2label "echo removed (dB)"
set yrange [-90:0]
set y2range [0:90]
set y2tics
set key outside bottom center horizontal
set grid
$levels << EOD
EOF
  # Only the report's rows of figures.
  grep -E $'^[-+0-9.eNa\t]+$' "$out/levels.tsv" || true
  cat <<'EOF'
EOD
plot $levels using 1:2 with lines lw 1.5 lc rgb "#d95f02" title "microphone (before)", \
     $levels using 1:3 with lines lw 1.5 lc rgb "#1b9e77" title "cable (after)", \
     $levels using 1:4 axes x1y2 with points pt 7 ps 0.4 lc rgb "#7570b3" title "echo removed, far end alone"
EOF
} | gnuplot >"$out/echo-level.png.part"
mv -f "$out/echo-level.png.part" "$out/echo-level.png"

cat <<EOF

Echo removed once settled (far end alone): $(figure steady_erle_db) dB
Time to remove 20 dB of echo:              $(figure time_to_target_s) s
Near-end voice level change:               $(figure near_change_db) dB
Delay added to the microphone:             $(figure latency_ms) ms

Files in $(printf '%q' "$out"):
  before.wav       the microphone (echo and near-end voice)
  after.wav        what Quietlark played into the Virtual Cable
  echo-level.png   the echo level over time
  levels.tsv       levels per 100 ms window; report.txt the figures above
EOF
