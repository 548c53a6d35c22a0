#!/usr/bin/env bash
# A call on a busy machine as root and as an ordinary user, on both servers:
# every core of a small share (--cpus, two by default) kept busy by
# stress-ng at normal priority, the rig, the program and the recorder on the
# same cores, and the spoken call of scripts/make-conversation.sh played
# through the rig's room. Who runs quietlark-headless:
#   root            root, whose own request for real-time scheduling succeeds
#   user            a throwaway ordinary user (RLIMIT_RTPRIO 0, no
#                   CAP_SYS_NICE) with RealtimeKit on a private system bus,
#                   as on a desktop (polkit's grant to the active session
#                   stood in for by a rule for that user, in polkitd's own
#                   mount namespace)
#   user-no-rtkit   the same user where no RealtimeKit answers: the worker
#                   runs at normal priority
# The outputs are the ones each server's users record from: on PulseAudio
# the cable ("Virtual Cable", recorded at the rig's tap), on PipeWire the
# program's own "Quietlark Microphone". For each call quietlark-echo-report
# gives the echo removed once settled, the delay from the microphone to the
# output and the dropouts in near-end speech; the program's priority line
# says what the worker got. Writes results.tsv and table.md in --out.
#
# Usage: bench/busy_user_bench.sh [--build DIR] [--out DIR] [--calls N]
#                                 [--servers "pulse pipewire"]
#                                 [--who "root user user-no-rtkit"] [--cpus LIST|all]
# Needs root (useradd, runuser, mount namespaces) and the packages rtkit,
# polkitd and stress-ng. Takes about 50 s per call. Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build/release
out=
calls=3
servers="pulse pipewire"
whos="root user user-no-rtkit"
cpus=
while [ $# -gt 0 ]; do
  case $1 in
  --build) build=$2; shift 2 ;;
  --out) out=$2; shift 2 ;;
  --calls) calls=$2; shift 2 ;;
  --servers) servers=$2; shift 2 ;;
  --who) whos=$2; shift 2 ;;
  --cpus) cpus=$2; shift 2 ;;
  *) echo "busy_user_bench: unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "busy_user_bench: needs root for the throwaway user" >&2; exit 2; }
[[ $calls =~ ^[1-9][0-9]*$ ]] || { echo "busy_user_bench: --calls wants a count, not '$calls'" >&2; exit 2; }
for s in $servers; do
  [ "$s" = pulse ] || [ "$s" = pipewire ] || { echo "busy_user_bench: unknown server $s" >&2; exit 2; }
done
for w in $whos; do
  case $w in root | user | user-no-rtkit) ;; *) echo "busy_user_bench: unknown --who $w" >&2; exit 2 ;; esac
done
for program in quietlark-headless quietlark-echo-report; do
  [ -x "$build/$program" ] || { echo "busy_user_bench: $build/$program is not built" >&2; exit 1; }
done
for tool in stress-ng runuser useradd unshare /usr/libexec/rtkit-daemon /usr/lib/polkit-1/polkitd; do
  command -v "$tool" >/dev/null ||
    { echo "busy_user_bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
build=$(cd "$build" && pwd)

# Everything on the share's cores: the last two this process may use, or
# those --cpus lists; --cpus all leaves the machine's every core to the load.
if [ -z "${QUIETLARK_BENCH_PINNED:-}" ] && [ "$cpus" != all ]; then
  if [ -z "$cpus" ]; then
    cpus=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- '
      { lo = $1; hi = (NF > 1) ? $2 : $1; for (c = lo; c <= hi; ++c) print c }' | tail -n 2 |
      paste -sd, -)
  fi
  export QUIETLARK_BENCH_PINNED=$cpus
  args=(--build "$build" --calls "$calls" --servers "$servers" --who "$whos" --cpus "$cpus")
  [ -z "$out" ] || args+=(--out "$out")
  exec taskset -c "$cpus" "$0" "${args[@]}"
fi
cores=$(nproc)
[ -n "$out" ] || out=out/busy-user-bench-$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
out=$(cd "$out" && pwd)
"$root/scripts/make-conversation.sh" "$out/signals"

user=qlbench$$
home=$(mktemp -d /tmp/quietlark-bench-user.XXXXXX)
chmod 755 "$home"
useradd --no-user-group --gid nogroup --shell /usr/sbin/nologin --home-dir "$home/home" \
  --create-home "$user"

bus_dir=
bus_pid=
stress_pid=
client_pid=
runner_pid=
rig_up=0
stop_call() {
  if [ -n "$client_pid" ]; then
    kill -INT "$client_pid" 2>/dev/null || true
    [ -z "$runner_pid" ] || wait "$runner_pid" 2>/dev/null || true
    client_pid= runner_pid=
  fi
  if [ -n "$stress_pid" ]; then
    kill "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=
  fi
  if [ $rig_up = 1 ]; then
    "$root/scripts/audio-rig.sh" stop
    rig_up=0
  fi
  if [ -n "$bus_pid" ]; then
    kill "$bus_pid" 2>/dev/null || true
    wait "$bus_pid" 2>/dev/null || true
    bus_pid=
  fi
  [ -z "$bus_dir" ] || rm -rf "$bus_dir"
  bus_dir=
}
cleanup() {
  stop_call
  userdel "$user" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

# bus_start WITH_RTKIT: the private system bus (scripts/realtime-bus.sh),
# with polkit and RealtimeKit on it granting the user real-time priority
# when asked; sets bus_address.
bus_start() {
  bus_dir=$(mktemp -d /tmp/quietlark-bench-bus.XXXXXX)
  local args=(run --dir "$bus_dir")
  [ "$1" = 0 ] || args+=(--rtkit --grant "$user")
  "$root/scripts/realtime-bus.sh" "${args[@]}" 2>"$bus_dir/realtime-bus.log" &
  bus_pid=$!
  local _
  for _ in $(seq 1 200); do
    [ -s "$bus_dir/address" ] && break
    kill -0 "$bus_pid" 2>/dev/null || break
    sleep 0.05
  done
  bus_address=$(cat "$bus_dir/address" 2>/dev/null || true)
  [ -n "$bus_address" ] || { cat "$bus_dir/realtime-bus.log" >&2; return 1; }
}

# call SERVER WHO INDEX: one call; a line in results.tsv.
call() {
  local server=$1 who=$2 index=$3 dir output right=()
  dir=$out/$server-$who/call-$index
  mkdir -p "$dir"
  # A rig of the other server's may have been the last: none of its
  # variables may lead this call's clients there.
  unset QUIETLARK_RIG_DIR PULSE_SERVER PULSE_RUNTIME_PATH PULSE_STATE_PATH PULSE_CONFIG_PATH \
    PULSE_CLIENTCONFIG PULSE_COOKIE PIPEWIRE_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS
  local rig_args=(start --tap)
  [ "$server" = pulse ] || rig_args+=(--server pipewire)
  eval "$("$root/scripts/audio-rig.sh" "${rig_args[@]}")"
  rig_up=1
  output="Virtual Cable"
  local backend=pulse
  if [ "$server" = pipewire ]; then
    output="Quietlark Microphone" backend=pipewire right=(--right quietlark_microphone)
  fi
  # The user reaches the root-owned rig through its sockets (a desktop
  # user's server is the user's own).
  chmod o+x "$QUIETLARK_RIG_DIR" "$QUIETLARK_RIG_DIR/runtime"
  [ ! -d "$QUIETLARK_RIG_DIR/runtime/pulse" ] || chmod o+x "$QUIETLARK_RIG_DIR/runtime/pulse"
  [ ! -S "$QUIETLARK_RIG_DIR/runtime/pipewire-0" ] || chmod o+rw "$QUIETLARK_RIG_DIR/runtime/pipewire-0"
  local prefix=()
  if [ "$who" != root ]; then
    bus_start "$([ "$who" = user ] && echo 1 || echo 0)" || { stop_call; return 1; }
    prefix=(runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$home/home"
      XDG_RUNTIME_DIR="$home/home" PULSE_SERVER="$PULSE_SERVER"
      PIPEWIRE_RUNTIME_DIR="${PIPEWIRE_RUNTIME_DIR:-}" DBUS_SYSTEM_BUS_ADDRESS="$bus_address")
  fi
  stress-ng --cpu "$cores" --quiet >/dev/null 2>&1 &
  stress_pid=$!
  local pidfile=$home/home/pid
  rm -f "$pidfile"
  "${prefix[@]}" bash -c 'ulimit -r 0; echo $$ > "$0"; exec "$@"' "$pidfile" \
    "$build/quietlark-headless" --mic Microphone --speaker Speakers --output "$output" \
    --backend "$backend" >"$dir/client.log" 2>&1 &
  runner_pid=$!
  local _
  for _ in $(seq 1 50); do [ -s "$pidfile" ] && break; sleep 0.1; done
  client_pid=$(cat "$pidfile" 2>/dev/null || true)
  [ -n "$client_pid" ] || { cat "$dir/client.log" >&2; stop_call; return 1; }
  if ! "$root/scripts/wait-for-streams.sh" "$dir/client.log" "$client_pid" 30; then
    stop_call
    return 1
  fi
  sleep 1
  "$root/scripts/play-conversation.sh" "${right[@]}" "$out/signals" "$dir/tap.wav" speakers
  stop_call
  "$build/quietlark-echo-report" --far "$out/signals/far.wav" --near "$out/signals/near.wav" \
    --tap "$dir/tap.wav" >"$dir/report.txt" || { echo "  nothing to measure" >&2; return 1; }
  sox -V1 "$dir/tap.wav" -b 24 "$dir/tap.flac" && rm -f "$dir/tap.wav"
  figure() { awk -v k="$1" '$1 == k { print $2 }' "$dir/report.txt"; }
  local priority
  priority=$(grep -m1 '^priority:' "$dir/client.log" | sed 's/^priority: //' || true)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$who" "$index" "$(figure steady_erle_db)" \
    "$(figure latency_ms)" "$(figure dropouts_in_speech)" "$(figure longest_dropout_ms)" \
    "$(figure time_to_target_s)" "${priority:-n/a}" >>"$out/results.tsv"
  echo "  $server, $who, call $index: ERLE $(figure steady_erle_db) dB, delay $(figure latency_ms) ms," \
    "dropouts $(figure dropouts_in_speech), priority ${priority:-n/a}"
}

printf '# server\twho\tcall\tsteady_erle_db\tdelay_ms\tdropouts_in_speech\tlongest_dropout_ms\ttime_to_20db_s\tpriority\n' \
  >"$out/results.tsv"
echo "busy_user_bench: cores ${cpus:-all} ($cores), every one busy; results in $out"
for index in $(seq 1 "$calls"); do
  for server in $servers; do
    for who in $whos; do
      for attempt in 1 2; do
        call "$server" "$who" "$index" && break
        echo "  $server, $who, call $index: failed (attempt $attempt)" >&2
      done
    done
  done
done

# Per server and user: the range of the echo removed and of the delay over
# the calls, the dropouts, and what the worker got.
awk -F'\t' '
  /^#/ { next }
  { key = $1 "/" $2
    if (!(key in n)) order[++m] = key
    n[key]++
    if (!(key in elo) || $4 + 0 < elo[key]) elo[key] = $4 + 0
    if (!(key in ehi) || $4 + 0 > ehi[key]) ehi[key] = $4 + 0
    if (!(key in dlo) || $5 + 0 < dlo[key]) dlo[key] = $5 + 0
    if (!(key in dhi) || $5 + 0 > dhi[key]) dhi[key] = $5 + 0
    drops[key] += $6; if ($7 + 0 > longest[key]) longest[key] = $7 + 0
    prio[key] = $9 }
  END {
    print "| server, output | who | calls | echo removed, settled | delay, microphone to output | dropouts in near-end speech | worker priority |"
    print "|---|---|---|---|---|---|---|"
    for (i = 1; i <= m; ++i) {
      k = order[i]; split(k, p, "/")
      where = (p[1] == "pulse") ? "PulseAudio, the cable" : "PipeWire, its own microphone"
      d = (drops[k] == 0) ? "none" : sprintf("%d, longest %.1f ms", drops[k], longest[k])
      printf "| %s | %s | %d | %.1f-%.1f dB | %.1f-%.1f ms | %s | %s |\n", where, p[2], n[k], elo[k], ehi[k], dlo[k], dhi[k], d, prio[k]
    }
  }' "$out/results.tsv" >"$out/table.md"
cat "$out/table.md"
