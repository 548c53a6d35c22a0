#!/usr/bin/env bash
# Quietlark against the sound server's own echo cancellers, side by side on
# the same private rig and the same spoken call (scripts/make-conversation.sh):
#   quietlark   quietlark-headless: Microphone + Speakers -> Virtual Cable
#   webrtc      PulseAudio module-echo-cancel aec_method=webrtc
#   speex       PulseAudio module-echo-cancel aec_method=speex
#   baseline    no canceller: the microphone carried into the cable by
#               quietlark-passthrough (the peers' outputs travel the same way)
# for each simulated room delay. For each it reports the echo removed once
# settled (far end alone, from 10 s after the echo's onset), the time to
# remove 20 dB, the near-end level change, the delay from the microphone
# into the cable (and what it adds over the bare pass-through) and the CPU
# used (sampled with perf over the whole machine); it writes results.tsv,
# table.md and erle.png.
#
# Usage: bench/peer_bench.sh [--build DIR] [--out DIR] [--delays "30 150 300"]
#                            [--cancellers "baseline quietlark webrtc speex"]
#        bench/peer_bench.sh --report-only DIR   # table and plot of an earlier run again
# Takes about 45 s per canceller and delay. Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build/release
out=out/peer-bench-$(date +%Y%m%d-%H%M%S)
delays="30 150 300"
cancellers="baseline quietlark webrtc speex"
report_only=0
while [ $# -gt 0 ]; do
  case $1 in
  --build) build=$2; shift 2 ;;
  --out) out=$2; shift 2 ;;
  --delays) delays=$2; shift 2 ;;
  --cancellers) cancellers=$2; shift 2 ;;
  --report-only) report_only=1; out=$2; shift 2 ;;
  *) echo "peer_bench: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ $report_only = 0 ]; then
  for program in quietlark-echo-report quietlark-passthrough; do
    [ -x "$build/$program" ] || { echo "peer_bench: $build/$program is not built" >&2; exit 1; }
  done
  if [[ " $cancellers " == *" quietlark "* ]] && [ ! -x "$build/quietlark-headless" ]; then
    echo "peer_bench: $build/quietlark-headless is not built; leaving Quietlark out" >&2
    cancellers=${cancellers//quietlark/}
  fi
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
[ $report_only = 1 ] || "$root/scripts/make-conversation.sh" "$out/signals"
ticks=$(getconf CLK_TCK)
perf_hz=499

cpu_ticks() {  # pid: user + system time so far, in clock ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0
}

client_pid=
rig_up=0
cleanup() {
  if [ -n "$client_pid" ]; then
    kill -INT "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
    client_pid=
  fi
  if [ $rig_up = 1 ]; then
    "$root/scripts/audio-rig.sh" stop
    rig_up=0
  fi
}
trap cleanup EXIT

# run_case CANCELLER DELAY_MS: one call, again when the canceller's output
# stayed silent (a failed run, counted in the results); appends a line to
# results.tsv.
run_case() {
  local attempt
  for attempt in 1 2 3; do
    call "$@" "$attempt"
    [ "$(awk -F'\t' 'END { print $5 }' "$out/results.tsv")" != "-120.0" ] && return 0
    echo "  $1, room $2 ms: the output stayed silent (attempt $attempt)" >&2
  done
}

# call CANCELLER DELAY_MS ATTEMPT: one call.
call() {
  local name=$1 delay=$2 attempt=$3 dir far_sink=speakers
  dir=$out/$name-$delay
  mkdir -p "$dir"
  unset QUIETLARK_RIG_DIR
  eval "$("$root/scripts/audio-rig.sh" start --tap --room-ms "$delay")"
  rig_up=1
  case $name in
  baseline)
    "$build/quietlark-passthrough" --from microphone --to cable >"$dir/client.log" 2>&1 &
    ;;
  quietlark)
    "$build/quietlark-headless" --mic Microphone --speaker Speakers --output "Virtual Cable" \
      >"$dir/client.log" 2>&1 &
    ;;
  webrtc | speex)
    local args=""
    # Gain control would change the near-end level on its own; Quietlark
    # has none, so the comparison leaves it off.
    [ "$name" = webrtc ] && args="analog_gain_control=0 digital_gain_control=0"
    pactl load-module module-echo-cancel source_master=microphone sink_master=speakers \
      source_name=ec_source sink_name=ec_sink aec_method="$name" aec_args="\"$args\"" \
      >/dev/null
    far_sink=ec_sink
    "$build/quietlark-passthrough" --from ec_source --to cable >"$dir/client.log" 2>&1 &
    ;;
  *) echo "peer_bench: unknown canceller $name" >&2; exit 2 ;;
  esac
  client_pid=$!
  if [ "$name" = quietlark ]; then
    "$root/scripts/wait-for-streams.sh" "$dir/client.log" "$client_pid"
  fi
  sleep 1
  kill -0 "$client_pid" 2>/dev/null || { echo "peer_bench: $name stopped:" >&2; cat "$dir/client.log" >&2; exit 1; }

  local server_pid start_s end_s server0 server1 client0 client1 canceller_pct
  server_pid=$(cat "$QUIETLARK_RIG_DIR/pid")
  server0=$(cpu_ticks "$server_pid")
  client0=$(cpu_ticks "$client_pid")
  start_s=$(date +%s.%N)
  # The streams as the server sees them in the middle of the call.
  (sleep 15 && { pactl list sink-inputs; pactl list source-outputs; } >"$dir/streams.txt" 2>&1) &
  local lister=$!
  # CPU samples of the whole machine over the call: the canceller's share
  # is found by process and library afterwards.
  perf record -q -a -F "$perf_hz" -e cpu-clock -o "$dir/perf.data" -- sleep 3600 \
    >/dev/null 2>&1 &
  local sampler=$!
  "$root/scripts/play-conversation.sh" "$out/signals" "$dir/tap.wav" "$far_sink"
  kill -INT "$sampler" 2>/dev/null || true
  wait "$sampler" || true
  wait "$lister" || true
  end_s=$(date +%s.%N)
  server1=$(cpu_ticks "$server_pid")
  client1=$(cpu_ticks "$client_pid")
  local canceller_pid=$client_pid
  cleanup

  "$build/quietlark-echo-report" --far "$out/signals/far.wav" --near "$out/signals/near.wav" \
    --tap "$dir/tap.wav" --windows "$dir/levels.tsv" >"$dir/report.txt"
  # Kept, smaller, for measuring again later.
  sox -V1 "$dir/tap.wav" -b 24 "$dir/tap.flac" && rm -f "$dir/tap.wav"
  figure() { awk -v k="$1" '$1 == k { print $2 }' "$dir/report.txt"; }
  # CPU in percent of one core over the call: the server's share, and the
  # client's (Quietlark, or the pass-through that carries a source).
  local server_pct client_pct
  server_pct=$(awk -v a="$server0" -v b="$server1" -v t="$ticks" -v s="$start_s" -v e="$end_s" \
    'BEGIN { printf "%.2f", 100 * (b - a) / t / (e - s) }')
  client_pct=$(awk -v a="$client0" -v b="$client1" -v t="$ticks" \
    -v s="$start_s" -v e="$end_s" 'BEGIN { printf "%.2f", 100 * (b - a) / t / (e - s) }')
  # The echo cancelling's own code, on equal terms: for Quietlark the
  # samples in the canceller library and in its program outside its sound-
  # server layer (the worker and the signal code), for a peer those in the
  # server's echo-cancel module and the libraries it runs. Neither counts
  # the sound-server client or core, the C library or the kernel.
  # Without the rights to sample the whole machine there is no record.
  canceller_pct=n/a
  [ -s "$dir/perf.data" ] && canceller_pct=$(perf script -i "$dir/perf.data" -F pid,ip,sym,dso 2>/dev/null | awk -v name="$name" \
    -v server="$server_pid" -v client="$canceller_pid" -v hz="$perf_hz" -v s="$start_s" -v e="$end_s" '
      (name == "quietlark" && $1 == client &&
       ($NF ~ /webrtc/ || ($NF ~ /quietlark/ && $3 !~ /^platform::/))) ||
      (name != "quietlark" && $1 == server && $NF ~ /echo-cancel|webrtc|speexdsp/) { n++ }
      END { printf "%.2f", 100 * n / hz / (e - s) }')
  rm -f "$dir/perf.data"
  # The room's real delay: what its loopback held, plus the sink's share.
  local room_actual
  room_actual=$(awk '/^Sink Input #/ { b = s = "" } /Buffer Latency:/ { b = $3 }
    /Sink Latency:/ { s = $3 } /media.name = "room"/ { printf "%.0f", (b + s) / 1000; exit }' \
    "$dir/streams.txt")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$delay" "$(figure steady_erle_db)" \
    "$(figure time_to_target_s)" "$(figure near_change_db)" "$(figure latency_ms)" \
    "$server_pct" "$client_pct" "${room_actual:-n/a}" "$attempt" "$canceller_pct" >>"$out/results.tsv"
  echo "  $name, room $delay ms: ERLE $(figure steady_erle_db) dB, 20 dB after" \
    "$(figure time_to_target_s) s, near end $(figure near_change_db) dB," \
    "path $(figure latency_ms) ms"
}

if [ $report_only = 0 ]; then
  printf '# canceller\troom_ms\tsteady_erle_db\ttime_to_20db_s\tnear_change_db\tpath_ms\tserver_cpu_pct\tclient_cpu_pct\troom_measured_ms\tattempt\tcanceller_cpu_pct\n' \
    >"$out/results.tsv"
  for delay in $delays; do
    # The baseline first: the peers' added latency and CPU are measured from it.
    for name in baseline ${cancellers//baseline/}; do
      run_case "$name" "$delay"
    done
  done
fi

# The table. Every output ends in the cable, the peers' through the
# pass-through: the delay from the microphone into the cable is comparable
# as it stands, and the delay added over the bare pass-through of the same
# room is what each canceller adds to carrying the microphone there.
awk -F'\t' '
  /^#/ { next }
  { key = $1 "/" $2; erle[key] = $3; t20[key] = $4; near[key] = $5; path[key] = $6;
    cli[key] = $8; room[key] = $9; tries[key] = $10; cpu[key] = (NF >= 11) ? $11 : "n/a"
    if (!(($2) in seen)) { seen[$2] = 1; order[++n] = $2 }
    if (!(($1) in named)) { named[$1] = 1; names[++m] = $1 } }
  END {
    print "| canceller | room delay (measured) | echo removed, settled | time to 20 dB | near-end level change | delay, microphone to cable | added over the pass-through | CPU, cancelling code | CPU, canceller process | run |"
    print "|---|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= n; ++i) {
      d = order[i]; base = "baseline/" d
      for (j = 1; j <= m; ++j) {
        c = names[j]; key = c "/" d
        if (c == "baseline" || !(key in erle)) continue
        added = (path[key] == "n/a" || !(base in path) || path[base] == "n/a") ? "n/a" : sprintf("%.1f ms", path[key] - path[base])
        own = (cpu[key] == "n/a") ? "n/a" : sprintf("%.1f %%", cpu[key])
        proc = (c == "quietlark") ? sprintf("%.1f %%", cli[key]) : "(in the server)"
        t = (t20[key] == "n/a") ? "not reached" : t20[key] " s"
        printf "| %s | %s ms (%s ms) | %s dB | %s | %s dB | %s ms | %s | %s | %s | %s |\n", c, d, room[key], erle[key], t, near[key], path[key], added, own, proc, tries[key]
      }
    }
  }' "$out/results.tsv" >"$out/table.md"

# The delays and cancellers of the run at hand (an earlier one may have had
# others than the defaults).
delays=$(awk -F'\t' '!/^#/ && !seen[$2]++ { printf "%s ", $2 }' "$out/results.tsv")
cancellers=$(awk -F'\t' '!/^#/ && !seen[$1]++ { printf "%s ", $1 }' "$out/results.tsv")

# The plot: echo removed over time (far end alone), one panel per room delay.
{
  echo 'set terminal pngcairo size 1200,900 font ",10"'
  echo "set output \"$out/erle.png\""
  echo "set multiplot layout $(echo $delays | wc -w),1 title \"Echo removed while the far end talks alone (dB per 100 ms)\""
  echo 'set yrange [-5:100]; set grid; set key outside right; set ylabel "dB"'
  for delay in $delays; do
    echo "set title \"room delay $delay ms\""
    plot="plot"
    sep=""
    for name in $cancellers; do
      [ "$name" = baseline ] && continue
      [ -f "$out/$name-$delay/levels.tsv" ] || continue
      plot="$plot$sep \"$out/$name-$delay/levels.tsv\" using 1:4 with linespoints ps 0.3 title \"$name\""
      sep=","
    done
    echo "$plot"
  done
  echo 'unset multiplot'
} | gnuplot

echo
cat "$out/table.md"
echo
echo "results in $out (results.tsv, table.md, erle.png, one folder per run)"
