#!/usr/bin/env bash
# Quietlark's CPU per thread while it cleans a call: starts a private rig
# (scripts/audio-rig.sh start --tap, 30 ms room), runs quietlark-headless on
# it, plays the spoken call of scripts/make-conversation.sh over and over
# (far end into "Speakers", near end into the microphone) and, after a
# settling time, reads the user and system time of every thread of the
# program from /proc at the start and the end of the measurement. Prints the
# percent of one core per thread, the thread's wake-ups (voluntary context
# switches) per second, and the whole process.
#
# Usage: bench/cpu_threads.sh [--build DIR] [--seconds N] [--settle S]
#                             [--server pulse|pipewire] [--backend pulse|pipewire]
#                             [--perf DIR] [--runs N]
#   --server    the rig's sound server (pipewire needs a rig that offers it)
#   --backend   quietlark-headless's backend (passed on only when not the default)
#   --perf DIR  also samples the program with perf (call graphs, per thread)
#               and writes DIR/perf.data and DIR/report.txt
#   --runs N    measures N times, each on a fresh rig, and prints each run
# Takes about N + 10 s per run. Not part of the test run.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
root=$PWD

build=build/release
seconds=30
settle=5
server=pulse
backend=
perf_dir=
runs=1
while [ $# -gt 0 ]; do
  case $1 in
  --build) build=$2; shift 2 ;;
  --seconds) seconds=$2; shift 2 ;;
  --settle) settle=$2; shift 2 ;;
  --server) server=$2; shift 2 ;;
  --backend) backend=$2; shift 2 ;;
  --perf) perf_dir=$2; shift 2 ;;
  --runs) runs=$2; shift 2 ;;
  *) echo "cpu_threads: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -ge 1 ] || { echo "cpu_threads: --seconds wants whole seconds" >&2; exit 2; }
[[ $runs =~ ^[0-9]+$ ]] && [ "$runs" -ge 1 ] || { echo "cpu_threads: --runs wants a count" >&2; exit 2; }
[ -x "$build/quietlark-headless" ] || { echo "cpu_threads: $build/quietlark-headless is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/quietlark-cpu.XXXXXX)
client_pid=
player_pid=
rig_up=0
cleanup() {
  if [ -n "$player_pid" ]; then
    kill "$player_pid" 2>/dev/null || true
    wait "$player_pid" 2>/dev/null || true
    player_pid=
  fi
  if [ -n "$client_pid" ]; then
    kill -INT "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
    client_pid=
  fi
  if [ $rig_up = 1 ]; then
    "$root/scripts/audio-rig.sh" stop || true
    rig_up=0
  fi
}
trap 'cleanup; rm -rf "$work"' EXIT

"$root/scripts/make-conversation.sh" "$work/signals" >/dev/null
ticks=$(getconf CLK_TCK)

# Every thread of PID: tid, name, user+system ticks, voluntary switches.
thread_sample() {
  local task tid name rest stat switches
  for task in /proc/"$1"/task/*; do
    tid=${task##*/}
    stat=$(cat "$task/stat" 2>/dev/null) || continue
    # The name sits in parentheses and may hold spaces.
    name=${stat#*(}
    name=${name%)*}
    rest=${stat##*) }
    switches=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null || echo 0)
    # After the name: state is field 1, utime field 12, stime field 13.
    awk -v tid="$tid" -v name="${name// /_}" -v sw="$switches" \
      '{ print tid, name, $12 + $13, sw }' <<<"$rest"
  done
}

process_ticks() {
  local stat rest
  stat=$(cat "/proc/$1/stat")
  rest=${stat##*) }
  awk '{ print $12 + $13 }' <<<"$rest"
}

# Plays the call again and again until killed.
play_loop() {
  local far=$1 near=$2
  trap 'kill $(jobs -p) 2>/dev/null; exit 0' TERM
  while :; do
    paplay -d speakers --latency-msec=20 "$far" &
    paplay -d "$QUIETLARK_RIG_NEAR_SINK" --latency-msec=20 "$near" &
    wait
  done
}

one_run() {
  local run=$1 rig_args=(start --tap --room-ms 30) headless_args
  unset QUIETLARK_RIG_DIR
  [ "$server" = pulse ] || rig_args+=(--server "$server")
  eval "$("$root/scripts/audio-rig.sh" "${rig_args[@]}")"
  rig_up=1
  headless_args=(--mic Microphone --speaker Speakers --output "Virtual Cable")
  [ -n "$backend" ] && headless_args+=(--backend "$backend")
  "$build/quietlark-headless" "${headless_args[@]}" >"$work/client.log" 2>&1 &
  client_pid=$!
  "$root/scripts/wait-for-streams.sh" "$work/client.log" "$client_pid"
  play_loop "$work/signals/far.wav" "$work/signals/near.wav" &
  player_pid=$!
  sleep "$settle"

  local sampler=
  if [ -n "$perf_dir" ] && [ "$run" = 1 ]; then
    mkdir -p "$perf_dir"
    perf record -q --call-graph dwarf,16384 -e cpu-clock -F 499 --per-thread -p "$client_pid" \
      -o "$perf_dir/perf.data" -- sleep "$seconds" >/dev/null 2>&1 &
    sampler=$!
  fi
  local before after p0 p1 t0 t1
  before=$(thread_sample "$client_pid")
  p0=$(process_ticks "$client_pid")
  t0=$(date +%s.%N)
  sleep "$seconds"
  after=$(thread_sample "$client_pid")
  p1=$(process_ticks "$client_pid")
  t1=$(date +%s.%N)
  [ -n "$sampler" ] && { wait "$sampler" || true; }

  echo "run $run: quietlark-headless on $server${backend:+ (backend $backend)}, $seconds s, % of one core"
  printf '%-8s %-18s %8s %12s\n' tid thread cpu_pct wakeups_per_s
  # Threads that lived through the whole measurement; the main thread's id
  # is the process id.
  join <(sort <<<"$before") <(sort <<<"$after") | awk -v pid="$client_pid" -v t="$ticks" \
    -v d="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" '
    { name = ($1 == pid) ? "main" : $2
      printf "%-8s %-18s %8.2f %12.0f\n", $1, name, 100 * ($6 - $3) / t / d, ($7 - $4) / d }' |
    sort -k3 -n -r
  awk -v a="$p0" -v b="$p1" -v t="$ticks" -v s="$t0" -v e="$t1" \
    'BEGIN { printf "%-27s %8.2f\n", "total (whole process)", 100 * (b - a) / t / (e - s) }'
  tail -n 3 "$work/client.log" | sed 's/^/  last status: /'

  cleanup
}

for run in $(seq 1 "$runs"); do
  one_run "$run"
  echo
done

if [ -n "$perf_dir" ] && [ -s "$perf_dir/perf.data" ]; then
  # Where each thread spends its samples: flat by function, per thread.
  perf report -i "$perf_dir/perf.data" --no-children --sort pid,dso,sym --stdio 2>/dev/null |
    grep -v '^$' | head -n 400 >"$perf_dir/report.txt" || true
  echo "perf samples per thread and function: $perf_dir/report.txt"
fi
