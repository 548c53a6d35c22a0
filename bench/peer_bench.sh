#!/usr/bin/env bash
# Quietlark against the sound server's own echo cancellers, side by side on
# the same private rig and the same spoken call (scripts/make-conversation.sh),
# on PulseAudio or on PipeWire (--server):
#   baseline         no canceller: the microphone carried into the cable by
#                    quietlark-passthrough (the peers' outputs travel the same way)
#   quietlark        quietlark-headless on its PulseAudio backend (on PipeWire
#                    through pipewire-pulse): Microphone + Speakers -> Virtual Cable
#   quietlark-native quietlark-headless --backend pipewire: the same into the
#                    cable through the native PipeWire client (PipeWire only)
#   quietlark-vmic   quietlark-headless --backend pipewire into its own virtual
#                    microphone "Quietlark Microphone", recorded instead of the
#                    tap: one recorder linked to the "Microphone" source and to
#                    that node, on one clock (PipeWire only); its delay starts
#                    at the microphone, the others' before the rig's microphone
#                    stages
#   webrtc           the server's module-echo-cancel, webrtc, its defaults
#   webrtc-tuned     the same with the arguments that did best in earlier
#                    measurements (see webrtc_args below)
#   speex            PulseAudio's module-echo-cancel aec_method=speex
# and, with --browsers (or named in --cancellers), a browser as the client
# that records the call (bench/browser_call.sh: Debian's Chromium headless
# or Firefox ESR, as an ordinary user, on a page served from 127.0.0.1 that
# plays the far end itself on the default output and records the plain
# "Microphone" left and the row's input right, on one clock):
#   chromium-aec     the browser's own canceller alone: "Microphone" with
#                    echoCancellation and noiseSuppression on (gain control off)
#   chromium-vmic    quietlark-headless --backend pipewire into "Quietlark
#   firefox-vmic     Microphone", recorded by the browser with its processing
#                    off (PipeWire only)
#   chromium-vmic-aec  the same with the browser's canceller on: the call as
#                    a conferencing page makes it (PipeWire only)
#   chromium-cable   quietlark-headless --backend pulse into "Quietlark Cable"
#   firefox-cable    (made by quietlark-cable create on the rig), the browser
#                    recording "Quietlark Microphone" with its processing off
#                    (PulseAudio only)
#   chromium-cable-aec the same with the browser's canceller on (PulseAudio only)
# for each simulated room delay, --calls times each (medians in the table).
# For each call it reports the echo removed once settled (far end alone, from
# 10 s after the echo's onset), the time to remove 20 dB, the near-end level
# change when the near end talks alone and while both talk, the delay from
# the microphone into the cable (and what it adds over the bare
# pass-through), the dropouts in near-end speech (runs of exact zeros over
# 2 ms in the output where the microphone holds speech) and the CPU used (sampled with perf over the whole machine);
# it writes results.tsv, table.md and erle.png.
#
# Usage: bench/peer_bench.sh [--server pulse|pipewire] [--build DIR] [--out DIR]
#                            [--delays "30 150 300"] [--calls N] [--baseline-calls N]
#                            [--cancellers "..."] [--browsers] [--exact-room]
#        bench/peer_bench.sh --report-only DIR   # table and plot of an earlier run again
# The default cancellers are those the server offers: on PulseAudio
# "baseline quietlark webrtc webrtc-tuned speex", on PipeWire "baseline
# quietlark quietlark-native quietlark-vmic webrtc webrtc-tuned" (the native
# ones only when quietlark-headless has --backend). The pass-through
# (baseline) runs in the first --baseline-calls calls of each room (all by
# default): a long run of one canceller needs it only as a reference.
# --exact-room gives PulseAudio's rig an exact echo, as PipeWire's always
# is (scripts/audio-rig.sh). --browsers runs the browser rows of the server
# instead of the default cancellers (bench/install-browsers.sh installs the
# browsers; bench/browser_peer.sh runs them on both servers). Takes about
# 45 s per canceller, delay and call. Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build/release
out=
delays="30 150 300"
cancellers=
calls=3
baseline_calls=
server=pulse
exact_room=0
browsers=0
report_only=0
while [ $# -gt 0 ]; do
  case $1 in
  --build) build=$2; shift 2 ;;
  --out) out=$2; shift 2 ;;
  --delays) delays=$2; shift 2 ;;
  --cancellers) cancellers=$2; shift 2 ;;
  --calls) calls=$2; shift 2 ;;
  --baseline-calls) baseline_calls=$2; shift 2 ;;
  --server) server=$2; shift 2 ;;
  --exact-room) exact_room=1; shift ;;
  --browsers) browsers=1; shift ;;
  --report-only) report_only=1; out=$2; shift 2 ;;
  *) echo "peer_bench: unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$server" = pulse ] || [ "$server" = pipewire ] ||
  { echo "peer_bench: --server is pulse or pipewire, not '$server'" >&2; exit 2; }
[[ $calls =~ ^[1-9][0-9]*$ ]] || { echo "peer_bench: --calls wants a count, not '$calls'" >&2; exit 2; }
[ -n "$baseline_calls" ] || baseline_calls=$calls
[[ $baseline_calls =~ ^[0-9]+$ ]] ||
  { echo "peer_bench: --baseline-calls wants a count, not '$baseline_calls'" >&2; exit 2; }
[ -n "$out" ] || out=out/peer-bench-$server-$(date +%Y%m%d-%H%M%S)

# The arguments of the tuned webrtc peer. PulseAudio 16.1's module (on
# webrtc-audio-processing 0.3) takes extended_filter and the two gain
# controls; gain control would change the near-end level on its own, and
# Quietlark has none. PipeWire's webrtc plugin already runs the extended
# filter and delay-agnostic mode without gain control by default; its tuned
# run names those and also turns on the library's experimental noise
# suppressor.
webrtc_args() {  # NAME: the aec_args of that peer on this server
  case $server/$1 in
  pulse/webrtc | pipewire/webrtc) echo "" ;;
  pulse/webrtc-tuned) echo "extended_filter=1 analog_gain_control=0 digital_gain_control=0" ;;
  pipewire/webrtc-tuned)
    echo "webrtc.extended_filter=true webrtc.delay_agnostic=true webrtc.gain_control=false webrtc.experimental_ns=true"
    ;;
  esac
}

# The browser rows: which browser, the input recorded on the right, the
# browser's processing of it, and where Quietlark plays (none: no Quietlark).
is_browser() { [[ $1 == chromium-* || $1 == firefox-* ]]; }
browser_of() { echo "${1%%-*}"; }
browser_right() { if [ "$1" = chromium-aec ]; then echo Microphone; else echo "Quietlark Microphone"; fi; }
browser_processing() { if [[ $1 == *-aec ]]; then echo on; else echo off; fi; }
browser_quietlark() {
  case $1 in
  *-vmic*) echo vmic ;;
  *-cable*) echo cable ;;
  *) echo none ;;
  esac
}

has_backend_option() {
  [ -x "$build/quietlark-headless" ] && "$build/quietlark-headless" --help 2>/dev/null | grep -q -- --backend
}

if [ $report_only = 0 ]; then
  for program in quietlark-echo-report quietlark-passthrough; do
    [ -x "$build/$program" ] || { echo "peer_bench: $build/$program is not built" >&2; exit 1; }
  done
  if [ -z "$cancellers" ] && [ $browsers = 1 ]; then
    if [ "$server" = pulse ]; then
      cancellers="chromium-aec chromium-cable chromium-cable-aec firefox-cable"
    else
      cancellers="chromium-aec chromium-vmic chromium-vmic-aec firefox-vmic"
    fi
  fi
  if [ -z "$cancellers" ]; then
    if [ "$server" = pulse ]; then
      cancellers="baseline quietlark webrtc webrtc-tuned speex"
    else
      cancellers="baseline quietlark quietlark-native quietlark-vmic webrtc webrtc-tuned"
    fi
  fi
  kept=""
  for name in $cancellers; do
    case $name in
    quietlark*)
      if [ ! -x "$build/quietlark-headless" ]; then
        echo "peer_bench: $build/quietlark-headless is not built; leaving $name out" >&2
        continue
      fi
      if [ "$name" != quietlark ] && { [ "$server" != pipewire ] || ! has_backend_option; }; then
        echo "peer_bench: $name needs PipeWire and quietlark-headless --backend; leaving it out" >&2
        continue
      fi
      ;;
    speex)
      if [ "$server" != pulse ]; then
        echo "peer_bench: PipeWire's echo-cancel has no speex; leaving it out" >&2
        continue
      fi
      ;;
    baseline | webrtc | webrtc-tuned) ;;
    chromium-aec | chromium-vmic | chromium-vmic-aec | firefox-vmic | chromium-cable | \
      chromium-cable-aec | firefox-cable)
      case $(browser_quietlark "$name") in
      vmic) [ "$server" = pipewire ] && has_backend_option ||
        { echo "peer_bench: $name needs PipeWire and quietlark-headless --backend; leaving it out" >&2; continue; } ;;
      cable) [ "$server" = pulse ] && [ -x "$build/quietlark-cable" ] ||
        { echo "peer_bench: $name needs PulseAudio and $build/quietlark-cable; leaving it out" >&2; continue; } ;;
      esac
      if ! command -v "$([ "$(browser_of "$name")" = chromium ] && echo chromium || echo firefox-esr)" >/dev/null; then
        echo "peer_bench: $name: the browser is not installed (bench/install-browsers.sh); leaving it out" >&2
        continue
      fi
      ;;
    *) echo "peer_bench: unknown canceller $name" >&2; exit 2 ;;
    esac
    kept="$kept $name"
  done
  cancellers=$kept
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
[ $report_only = 1 ] || "$root/scripts/make-conversation.sh" "$out/signals"
ticks=$(getconf CLK_TCK)
perf_hz=499

cpu_ticks() {  # pid...: user + system time so far, in clock ticks, summed
  local pid sum=0 t
  for pid in "$@"; do
    t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
    sum=$((sum + t))
  done
  echo "$sum"
}

# The rig's server processes: PulseAudio's one, or PipeWire's three daemons.
server_pids() {
  if [ -f "$QUIETLARK_RIG_DIR/pids" ]; then
    awk '{ print $2 }' "$QUIETLARK_RIG_DIR/pids"
  else
    cat "$QUIETLARK_RIG_DIR/pid"
  fi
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

# run_case CANCELLER DELAY_MS CALL: one call, again when the canceller's
# output stayed silent or it did not start (a failed run, counted in the
# results); appends a line to results.tsv.
run_case() {
  local attempt
  for attempt in 1 2 3; do
    if call "$@" "$attempt" && [ "$(awk -F'\t' 'END { print $5 }' "$out/results.tsv")" != "-120.0" ]; then
      return 0
    fi
    echo "  $1, room $2 ms, call $3: no usable output (attempt $attempt)" >&2
  done
}

# call CANCELLER DELAY_MS CALL ATTEMPT: one call; false when the canceller
# did not run or nothing could be measured.
call() {
  local name=$1 delay=$2 index=$3 attempt=$4 dir far_sink=speakers rig_args headless_args
  dir=$out/$name-$delay/call-$index
  mkdir -p "$dir"
  unset QUIETLARK_RIG_DIR
  rig_args=(start --tap --room-ms "$delay")
  [ "$server" = pulse ] || rig_args+=(--server "$server")
  [ $exact_room = 0 ] || rig_args+=(--exact-room)
  eval "$("$root/scripts/audio-rig.sh" "${rig_args[@]}")"
  rig_up=1
  headless_args=(--mic Microphone --speaker Speakers --output "Virtual Cable")
  case $name in
  baseline)
    "$build/quietlark-passthrough" --from microphone --to cable >"$dir/client.log" 2>&1 &
    ;;
  quietlark)
    has_backend_option && headless_args+=(--backend pulse)
    "$build/quietlark-headless" "${headless_args[@]}" >"$dir/client.log" 2>&1 &
    ;;
  quietlark-native)
    "$build/quietlark-headless" "${headless_args[@]}" --backend pipewire >"$dir/client.log" 2>&1 &
    ;;
  quietlark-vmic)
    "$build/quietlark-headless" --mic Microphone --speaker Speakers \
      --output "Quietlark Microphone" --backend pipewire >"$dir/client.log" 2>&1 &
    ;;
  webrtc | webrtc-tuned | speex)
    local method=$name
    [ "$name" = speex ] || method=webrtc
    if ! pactl load-module module-echo-cancel source_master=microphone sink_master=speakers \
      source_name=ec_source sink_name=ec_sink aec_method="$method" \
      aec_args="\"$(webrtc_args "$name")\"" >"$dir/module.txt" 2>&1; then
      echo "peer_bench: module-echo-cancel refused its arguments:" >&2
      cat "$dir/module.txt" >&2
      cleanup
      return 1
    fi
    far_sink=ec_sink
    "$build/quietlark-passthrough" --from ec_source --to cable >"$dir/client.log" 2>&1 &
    ;;
  chromium-* | firefox-*)
    case $(browser_quietlark "$name") in
    vmic)
      "$build/quietlark-headless" --mic Microphone --speaker Speakers \
        --output "Quietlark Microphone" --backend pipewire >"$dir/client.log" 2>&1 &
      ;;
    cable)
      if ! "$build/quietlark-cable" create >"$dir/cable.txt" 2>&1; then
        echo "peer_bench: quietlark-cable create failed:" >&2
        cat "$dir/cable.txt" >&2
        cleanup
        return 1
      fi
      local cable_args=(--mic Microphone --speaker Speakers --output "Quietlark Cable")
      has_backend_option && cable_args+=(--backend pulse)
      "$build/quietlark-headless" "${cable_args[@]}" >"$dir/client.log" 2>&1 &
      ;;
    none) : >"$dir/client.log" ;;
    esac
    ;;
  esac
  client_pid=
  is_browser "$name" && [ "$(browser_quietlark "$name")" = none ] || client_pid=$!
  if [[ $name == quietlark* ]] || { is_browser "$name" && [ -n "$client_pid" ]; }; then
    if ! "$root/scripts/wait-for-streams.sh" "$dir/client.log" "$client_pid"; then
      cleanup
      return 1
    fi
  fi
  sleep 1
  if [ -n "$client_pid" ] && ! kill -0 "$client_pid" 2>/dev/null; then
    echo "peer_bench: $name stopped:" >&2
    cat "$dir/client.log" >&2
    client_pid=
    cleanup
    return 1
  fi

  local pids start_s end_s server0 server1 client0 client1 canceller_pct
  pids=$(server_pids | tr '\n' ' ')
  # shellcheck disable=SC2086
  server0=$(cpu_ticks $pids)
  client0=$(cpu_ticks ${client_pid:+"$client_pid"})
  start_s=$(date +%s.%N)
  # The streams as the server sees them in the middle of the call.
  (sleep 15 && { pactl list sink-inputs; pactl list source-outputs; } >"$dir/streams.txt" 2>&1) &
  local lister=$!
  # CPU samples of the whole machine over the call: the canceller's share
  # is found by process and library afterwards.
  perf record -q -a -F "$perf_hz" -e cpu-clock -o "$dir/perf.data" -- sleep 3600 \
    >/dev/null 2>&1 &
  local sampler=$!
  local play_args=()
  # The program's own microphone takes the cable's place in the tap: one
  # recorder links the microphone and that node on one clock.
  [ "$name" = quietlark-vmic ] && play_args=(--right quietlark_microphone)
  if is_browser "$name"; then
    if ! "$root/bench/browser_call.sh" --browser "$(browser_of "$name")" --left Microphone \
      --right "$(browser_right "$name")" --processing "$(browser_processing "$name")" \
      --signals "$out/signals" --tap "$dir/tap.wav" --log "$dir/page.log"; then
      kill -INT "$sampler" 2>/dev/null || true
      wait "$sampler" || true
      wait "$lister" || true
      rm -f "$dir/perf.data"
      cleanup
      return 1
    fi
  else
    "$root/scripts/play-conversation.sh" "${play_args[@]}" "$out/signals" "$dir/tap.wav" "$far_sink"
  fi
  kill -INT "$sampler" 2>/dev/null || true
  wait "$sampler" || true
  wait "$lister" || true
  end_s=$(date +%s.%N)
  # shellcheck disable=SC2086
  server1=$(cpu_ticks $pids)
  client1=$(cpu_ticks ${client_pid:+"$client_pid"})
  local canceller_pid=$client_pid
  cleanup

  local report_args=(--far "$out/signals/far.wav" --near "$out/signals/near.wav" --tap "$dir/tap.wav")
  if ! "$build/quietlark-echo-report" "${report_args[@]}" --windows "$dir/levels.tsv" \
    >"$dir/report.txt"; then
    echo "peer_bench: $name, room $delay ms: nothing to measure" >&2
    return 1
  fi
  # Kept, smaller, for measuring again later.
  sox -V1 "$dir/tap.wav" -b 24 "$dir/tap.flac" && rm -f "$dir/tap.wav"
  figure() { awk -v k="$1" '$1 == k { print $2 }' "$dir/report.txt"; }
  local path_ms
  path_ms=$(figure latency_ms)
  # CPU in percent of one core over the call: the server's share, and the
  # client's (Quietlark, or the pass-through that carries a source).
  local server_pct client_pct
  server_pct=$(awk -v a="$server0" -v b="$server1" -v t="$ticks" -v s="$start_s" -v e="$end_s" \
    'BEGIN { printf "%.2f", 100 * (b - a) / t / (e - s) }')
  client_pct=$(awk -v a="$client0" -v b="$client1" -v t="$ticks" \
    -v s="$start_s" -v e="$end_s" 'BEGIN { printf "%.2f", 100 * (b - a) / t / (e - s) }')
  # The echo cancelling's own code, on equal terms: for Quietlark the
  # samples in the canceller library and in its program outside its sound-
  # server layers (the worker and the signal code), for a peer those in the
  # server's echo-cancel module and the libraries it runs (in any of the
  # server's processes). Neither counts the sound-server client or core,
  # the C library or the kernel. Without the rights to sample the whole
  # machine there is no record.
  canceller_pct=n/a
  # A browser's own canceller runs inside the browser, which the sampling
  # does not sort out.
  is_browser "$name" && rm -f "$dir/perf.data"
  [ -s "$dir/perf.data" ] && canceller_pct=$(perf script -i "$dir/perf.data" -F pid,ip,sym,dso 2>/dev/null | awk \
    -v name="$name" -v servers="$pids" -v client="$canceller_pid" -v hz="$perf_hz" -v s="$start_s" -v e="$end_s" '
      BEGIN { split(servers, list, " "); for (i in list) server[list[i]] = 1 }
      (name ~ /^quietlark/ && $1 == client &&
       ($NF ~ /webrtc/ || ($NF ~ /quietlark/ && $3 !~ /^platform::/))) ||
      (name !~ /^quietlark/ && ($1 in server) && $NF ~ /echo-cancel|webrtc|speexdsp|spa-aec/) { n++ }
      END { printf "%.2f", 100 * n / hz / (e - s) }')
  rm -f "$dir/perf.data"
  # The room's real delay: what its loopback held, plus the sink's share.
  local room_actual
  room_actual=$(awk '/^Sink Input #/ { b = s = "" } /Buffer Latency:/ { b = $3 }
    /Sink Latency:/ { s = $3 } /media.name = "room"/ { printf "%.0f", (b + s) / 1000; exit }' \
    "$dir/streams.txt")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$delay" \
    "$(figure steady_erle_db)" "$(figure time_to_target_s)" "$(figure near_change_db)" \
    "$path_ms" "$server_pct" "$client_pct" "${room_actual:-n/a}" "$attempt" "$canceller_pct" \
    "$(figure double_talk_near_change_db)" "$index" "$server" "$(figure dropouts_in_speech)" \
    "$(figure longest_dropout_ms)" "$(figure dropouts_while_both_talk)" \
    "$(figure double_talk_silent_s)" "$(figure double_talk_s)" >>"$out/results.tsv"
  echo "  $name, room $delay ms, call $index: ERLE $(figure steady_erle_db) dB, 20 dB after" \
    "$(figure time_to_target_s) s, near end $(figure near_change_db) dB alone," \
    "$(figure double_talk_near_change_db) dB while both talk, cut $(figure double_talk_silent_s) s" \
    "of $(figure double_talk_s) s both talking, path $path_ms ms"
}

if [ $report_only = 0 ]; then
  printf '# canceller\troom_ms\tsteady_erle_db\ttime_to_20db_s\tnear_change_db\tpath_ms\tserver_cpu_pct\tclient_cpu_pct\troom_measured_ms\tattempt\tcanceller_cpu_pct\tdouble_talk_near_change_db\tcall\tserver\tdropouts_in_speech\tlongest_dropout_ms\tdropouts_while_both_talk\tdouble_talk_silent_s\tdouble_talk_s\n' \
    >"$out/results.tsv"
  for delay in $delays; do
    for index in $(seq 1 "$calls"); do
      # The baseline first: the peers' added latency and CPU are measured from it.
      for name in baseline ${cancellers//baseline/}; do
        [ "$name" = baseline ] && [ "$index" -gt "$baseline_calls" ] && continue
        run_case "$name" "$delay" "$index"
      done
    done
  done
fi

# The table: per canceller and room, the median over its calls (a time to
# 20 dB that was not reached counts as longer than any). Every output ends
# in the cable, the peers' through the pass-through: the delay from the
# microphone into the cable is comparable as it stands, and the delay added
# over the bare pass-through of the same room is what each canceller adds to
# carrying the microphone there. Runs of earlier versions of this script
# (one call, no double-talk column) read as one call with that column n/a.
awk -F'\t' '
  function median(list,    n, v, i, j, t, a) {
    n = split(list, v, " ")
    if (n == 0) return "n/a"
    for (i = 2; i <= n; ++i) {
      t = v[i]
      for (j = i - 1; j >= 1 && v[j] + 0 > t + 0; --j) v[j + 1] = v[j]
      v[j + 1] = t
    }
    return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function range(list,    n, v, i, lo, hi) {
    n = split(list, v, " ")
    if (n < 2) return ""
    lo = hi = v[1]
    for (i = 2; i <= n; ++i) { if (v[i] + 0 < lo + 0) lo = v[i]; if (v[i] + 0 > hi + 0) hi = v[i] }
    return sprintf(" [%.1f, %.1f]", lo, hi)
  }
  function range2(list,    n, v, i, lo, hi) {
    n = split(list, v, " ")
    if (n < 2) return ""
    lo = hi = v[1]
    for (i = 2; i <= n; ++i) { if (v[i] + 0 < lo + 0) lo = v[i]; if (v[i] + 0 > hi + 0) hi = v[i] }
    return sprintf(" [%.2f, %.2f]", lo, hi)
  }
  function add(arr, key, value) { if (value != "n/a" && value != "") arr[key] = arr[key] " " value }
  /^#/ { next }
  { key = $1 "/" $2; ++calls[key]
    add(erle, key, $3); add(near, key, $5); add(path, key, $6); add(cli, key, $8)
    add(room, key, $9); add(cpu, key, (NF >= 11) ? $11 : "n/a"); add(dt, key, (NF >= 12) ? $12 : "n/a")
    add(cut, key, (NF >= 19) ? $18 : "n/a"); add(bothtime, key, (NF >= 19) ? $19 : "n/a")
    t20[key] = t20[key] " " (($4 == "n/a") ? 1e9 : $4)
    if ($10 > 1) retried[key] += $10 - 1
    if (NF >= 16 && $15 != "n/a") {
      measured[key]++; drops[key] += $15; if ($15 > 0) dropped[key]++
      if (NF >= 17) both[key] += $17
      if ($16 + 0 > longest[key] + 0) longest[key] = $16
    }
    if (!(($2) in seen)) { seen[$2] = 1; order[++n] = $2 }
    if (!(($1) in named)) { named[$1] = 1; names[++m] = $1 } }
  END {
    print "| canceller | room delay (measured) | calls | echo removed, settled | time to 20 dB | near-end level change, alone | near-end level change, both talking | delay, microphone to output | added over the pass-through | dropouts in near-end speech | cut while both talk | CPU, cancelling code | CPU, canceller process |"
    print "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= n; ++i) {
      d = order[i]; base = "baseline/" d
      for (j = 1; j <= m; ++j) {
        c = names[j]; key = c "/" d
        if (c == "baseline" || !(key in calls)) continue
        p = median(path[key]); pb = median(path[base])
        added = (p == "n/a" || pb == "n/a") ? "n/a" : sprintf("%.1f ms", p - pb)
        own = median(cpu[key]); own = (own == "n/a") ? "n/a" : sprintf("%.1f %%", own)
        proc = (c ~ /^quietlark/ || c ~ /-(vmic|cable)/) ? sprintf("%.1f %%", median(cli[key])) : (c ~ /^(chromium|firefox)-/) ? "(in the browser)" : "(in the server)"
        # The time the output lay below what coding carries while both
        # talked, of the time both talked (medians, with the range of the cut).
        ct = median(cut[key]); bt = median(bothtime[key])
        ct = (ct == "n/a") ? "n/a" : sprintf("%.2f s of %.2f s%s", ct, bt, range2(cut[key]))
        t = median(t20[key]); t = (t + 0 >= 1e9) ? "not reached" : sprintf("%.1f s", t)
        e = median(erle[key]); e = (e == "n/a") ? "n/a" : sprintf("%.1f dB%s", e, range(erle[key]))
        ne = median(near[key]); ne = (ne == "n/a") ? "n/a" : sprintf("%.1f dB", ne)
        dd = median(dt[key]); dd = (dd == "n/a") ? "n/a" : sprintf("%.1f dB%s", dd, range(dt[key]))
        pp = (p == "n/a") ? "n/a" : sprintf("%.1f ms%s", p, range(path[key]))
        r = median(room[key]); r = (r == "n/a") ? "n/a" : sprintf("%.0f", r)
        tries = calls[key] ((key in retried) ? sprintf(" (+%d retried)", retried[key]) : "")
        if (!(key in measured)) drop = "n/a"
        else if (drops[key] == 0) drop = "none"
        else drop = sprintf("%d in %d of %d calls (%d while both talk), longest %.1f ms", drops[key], dropped[key], measured[key], both[key], longest[key])
        printf "| %s | %s ms (%s ms) | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", c, d, r, tries, e, t, ne, dd, pp, added, drop, ct, own, proc
      }
    }
  }' "$out/results.tsv" >"$out/table.md"

# The delays and cancellers of the run at hand (an earlier one may have had
# others than the defaults).
delays=$(awk -F'\t' '!/^#/ && !seen[$2]++ { printf "%s ", $2 }' "$out/results.tsv")
cancellers=$(awk -F'\t' '!/^#/ && !seen[$1]++ { printf "%s ", $1 }' "$out/results.tsv")
run_server=$(awk -F'\t' '!/^#/ && NF >= 14 { s = $14 } END { print (s == "") ? "pulse" : s }' "$out/results.tsv")

# The levels of one call per canceller and room: the first call's folder,
# or the folder of a run of earlier versions (one call, no call folders).
levels_of() {  # NAME DELAY
  local d=$out/$1-$2
  if [ -f "$d/call-1/levels.tsv" ]; then echo "$d/call-1/levels.tsv"; elif [ -f "$d/levels.tsv" ]; then echo "$d/levels.tsv"; fi
}

# The plot: echo removed over time (far end alone), one panel per room delay.
# gnuplot never sees a path or a text of the results' files as syntax: each
# call's levels go in as a data block, the titles only from names and
# figures of the expected form, and the PNG comes out on its standard output.
[[ $run_server =~ ^[a-z]+$ ]] || run_server=unknown
{
  echo 'set terminal pngcairo size 1200,900 font ",10"'
  echo 'set output'
  echo "set multiplot layout $(echo $delays | wc -w),1 title \"Echo removed while the far end talks alone (dB per 100 ms), $run_server, first call\""
  echo 'set yrange [-5:100]; set grid; set key outside right; set ylabel "dB"'
  block=0
  for delay in $delays; do
    [[ $delay =~ ^[0-9]+$ ]] || continue
    echo "set title \"room delay $delay ms\""
    plot="plot"
    sep=""
    for name in $cancellers; do
      [ "$name" = baseline ] && continue
      [[ $name =~ ^[A-Za-z0-9_.+-]+$ ]] || continue
      levels=$(levels_of "$name" "$delay")
      [ -n "$levels" ] || continue
      block=$((block + 1))
      echo "\$levels$block << EOD"
      grep -E $'^[-+0-9.eNa\t]+$' "$levels" || true
      echo "EOD"
      plot="$plot$sep \$levels$block using 1:4 with linespoints ps 0.3 title \"$name\""
      sep=","
    done
    echo "$plot"
  done
  echo 'unset multiplot'
} | gnuplot >"$out/erle.png.part"
mv -f "$out/erle.png.part" "$out/erle.png"

echo
cat "$out/table.md"
echo
printf 'results in %q (results.tsv, table.md, erle.png, one folder per canceller and room)\n' "$out"
