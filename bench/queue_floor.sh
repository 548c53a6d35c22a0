#!/usr/bin/env bash
# The smallest playback queue each sound server plays without running dry,
# through Quietlark's own render path (quietlark-queue-floor), on the rig's
# devices: PulseAudio through the PulseAudio backend; PipeWire through the
# PulseAudio backend (pipewire-pulse), the native backend into the cable,
# and the native backend into the program's own microphone while a program
# records it. Each path plays at each level for a while, three runs; a level
# counts as safe when no run found the queue dry and every run kept pace
# (wrote blocks as fast as the time played asks for: a stream that never
# starts or stalls shows no dry queue but falls behind).
#
# Usage: bench/queue_floor.sh [--build DIR] [--out DIR] [--levels "..."]
#                             [--seconds N] [--runs N]
# Takes about levels x runs x seconds per path. Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/release
out=out/queue-floor-$(date +%Y%m%d-%H%M%S)
levels="2 3 4 5 6 7 8 10"
seconds=10
runs=3
while [ $# -gt 0 ]; do
  case $1 in
  --build) build=$2; shift 2 ;;
  --out) out=$2; shift 2 ;;
  --levels) levels=$2; shift 2 ;;
  --seconds) seconds=$2; shift 2 ;;
  --runs) runs=$2; shift 2 ;;
  *) echo "queue_floor: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$build/quietlark-queue-floor" ] || { echo "queue_floor: $build/quietlark-queue-floor is not built" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

rig_up=0
recorder=
cleanup() {
  if [ -n "$recorder" ]; then
    kill -INT "$recorder" 2>/dev/null || true
    wait "$recorder" 2>/dev/null || true
    recorder=
  fi
  if [ $rig_up = 1 ]; then
    "$root/scripts/audio-rig.sh" stop
    rig_up=0
  fi
}
trap cleanup EXIT

# measure SERVER BACKEND OUTPUT LABEL: every run of every level, on a fresh rig.
measure() {
  local server=$1 backend=$2 output=$3 label=$4 run
  unset QUIETLARK_RIG_DIR
  eval "$("$root/scripts/audio-rig.sh" start --server "$server" --no-room)"
  rig_up=1
  for run in $(seq 1 "$runs"); do
    if [ "$output" = "Quietlark Microphone" ]; then
      # The program's own microphone runs only while something records it.
      # Each run's program makes the node anew as it starts, so a recorder
      # per run waits for it.
      (for _ in $(seq 1 100); do
        pactl list short sources | grep -q quietlark_microphone && break
        sleep 0.05
      done
      exec parecord -d quietlark_microphone --latency-msec=20 /dev/null) &
      recorder=$!
    fi
    "$build/quietlark-queue-floor" --output "$output" --backend "$backend" --levels "$levels" \
      --seconds "$seconds" | awk -v l="$label" -v r="$run" '!/^#/ { print l "\t" r "\t" $0 }' \
      >>"$out/results.tsv"
    if [ -n "$recorder" ]; then
      kill -INT "$recorder" 2>/dev/null || true
      wait "$recorder" 2>/dev/null || true
      recorder=
    fi
  done
  cleanup
}

printf '# path\trun\tlevel_ms\tdry_episodes\tlowest_ms\tmedian_ms\tblocks_per_block_time\n' \
  >"$out/results.tsv"
measure pulse pulse "Virtual Cable" "PulseAudio, pulse backend, cable"
measure pipewire pulse "Virtual Cable" "PipeWire, pulse backend, cable"
measure pipewire pipewire "Virtual Cable" "PipeWire, native backend, cable"
measure pipewire pipewire "Quietlark Microphone" "PipeWire, native backend, own microphone"

# Per path and level: dry episodes over all runs, the slowest pace, and the
# lowest queue any run found before a write.
awk -F'\t' '
  /^#/ { next }
  { key = $1 "\t" $3
    if (!(key in dry)) { order[++n] = key; pace[key] = 1e9; low[key] = 1e9 }
    dry[key] += $4; if ($7 < pace[key]) pace[key] = $7; if ($5 < low[key]) low[key] = $5 }
  END {
    print "| path | level | runs dry (episodes) | slowest pace | lowest queue seen |"
    print "|---|---|---|---|---|"
    for (i = 1; i <= n; ++i) {
      split(order[i], k, "\t")
      printf "| %s | %s ms | %d | %.3f | %.2f ms |\n", k[1], k[2], dry[order[i]], pace[order[i]], low[order[i]]
    }
  }' "$out/results.tsv" >"$out/table.md"
cat "$out/table.md"
echo "results in $out"
