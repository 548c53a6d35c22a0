#!/usr/bin/env bash
# A long unattended run of quietlark-headless on a private sound server
# (scripts/audio-rig.sh: PulseAudio, or with --server pipewire a PipeWire
# session) with the faults a user meets: the microphone is unplugged and
# plugged back every --unplug-every seconds, and the server is killed and
# started again every --restart-every seconds (on PipeWire its three
# daemons). Speech plays into the microphone all along.
#
# The program plays the cleaned microphone into the output a conferencing
# program records: on PulseAudio the rig's "Virtual Cable", through the
# PulseAudio backend; on PipeWire the program's own "Quietlark Microphone",
# through the native backend. A recorder stays on that output for the whole
# run, as a conferencing program would: the monitor of the cable, or the
# program's own microphone node. After every fault it waits until that
# recording carries the microphone again and prints how long that took.
# Once a minute it prints the program's memory (RSS, and of it the private
# part, which holds the heap, and the part shared with the server), its
# open files and its threads. The last line is the verdict. It exits
# non-zero when a fault did not recover within --recover-within seconds
# (the output stayed silent), or when RSS, private memory, open files or
# threads after the first third of the run exceed their value at the end of
# the first third by more than the tolerance:
#   private memory (heap, stacks): --private-tolerance-kb (default 256 on
#        PulseAudio, 2048 on PipeWire)
#   RSS: --rss-tolerance-kb (default 1024 on PulseAudio, 2048 on PipeWire)
#   open files and threads: none
# On PulseAudio RSS holds the pages of the server's shared memory pools
# that the program has read or written, and those swing by up to about a
# megabyte with what a cycle's streams happen to be handed. On PipeWire the
# shared part stays put; the client library's converters take blocks of
# several megabytes for each open stream, on pages of their own that go back
# at each close (the backend holds the C library's threshold for that
# fixed), and what stays resident meanwhile is what the converters touched:
# private memory rose by up to about 800 kB over the first minutes of the
# short runs and then moved within a few hundred kilobytes over half an
# hour, where a heap that kept the blocks grew by megabytes at every fault.
#
# Usage: bench/soak.sh [--server pulse|pipewire] [--minutes 30]
#                      [--unplug-every 60] [--restart-every 300]
#                      [--unplugged-for 3] [--recover-within 20]
#                      [--rss-tolerance-kb KB] [--private-tolerance-kb KB]
#                      [--build build/release] [--out DIR]
# A step of 0 turns that fault off. Everything it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

server=pulse
minutes=30
unplug_every=60
restart_every=300
unplugged_for=3
recover_within=20
rss_tolerance_kb=
private_tolerance_kb=
build=build/release
out=
while [ $# -gt 0 ]; do
  case $1 in
  --server) server=$2; shift 2 ;;
  --minutes) minutes=$2; shift 2 ;;
  --unplug-every) unplug_every=$2; shift 2 ;;
  --restart-every) restart_every=$2; shift 2 ;;
  --unplugged-for) unplugged_for=$2; shift 2 ;;
  --recover-within) recover_within=$2; shift 2 ;;
  --rss-tolerance-kb) rss_tolerance_kb=$2; shift 2 ;;
  --private-tolerance-kb) private_tolerance_kb=$2; shift 2 ;;
  --build) build=$2; shift 2 ;;
  --out) out=$2; shift 2 ;;
  *) echo "soak: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ "$server" = pipewire ]; then
  rss_tolerance_kb=${rss_tolerance_kb:-2048}
  private_tolerance_kb=${private_tolerance_kb:-2048}
else
  rss_tolerance_kb=${rss_tolerance_kb:-1024}
  private_tolerance_kb=${private_tolerance_kb:-256}
fi
for value in "$minutes" "$unplug_every" "$restart_every" "$unplugged_for" "$recover_within" \
  "$rss_tolerance_kb" "$private_tolerance_kb"; do
  [[ $value =~ ^[0-9]+$ ]] || { echo "soak: '$value' is not a whole number" >&2; exit 2; }
done
[ "$minutes" -ge 1 ] || { echo "soak: --minutes must be at least 1" >&2; exit 2; }
program=$build/quietlark-headless
[ -x "$program" ] || { echo "soak: $program is not built" >&2; exit 2; }

# What differs between the servers: the daemons, the output the program
# plays into and the source on the server that carries it.
case $server in
pulse)
  daemons=(pulseaudio)
  output="Virtual Cable"
  recorded_source=cable.monitor
  ;;
pipewire)
  daemons=(pipewire wireplumber pipewire-pulse)
  output="Quietlark Microphone"
  recorded_source=quietlark_microphone
  ;;
*) echo "soak: --server is pulse or pipewire, not '$server'" >&2; exit 2 ;;
esac
for tool in "${daemons[@]}" pactl parecord paplay espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done

if [ -z "$out" ]; then out=$(mktemp -d /tmp/quietlark-soak.XXXXXX); fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Everything started here, stopped on every way out.
rig_dir=
program_pid=
feeder_pid=
recorder_pid=
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$recorder_pid" ]; then
    kill "$recorder_pid" 2>/dev/null || true
    wait "$recorder_pid" 2>/dev/null || true
  fi
  if [ -n "$program_pid" ]; then
    kill -INT "$program_pid" 2>/dev/null || true
    # The worker's stop waits out a retry at most.
    for _ in $(seq 1 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  if [ -n "$feeder_pid" ]; then
    kill "$feeder_pid" 2>/dev/null || true
    wait "$feeder_pid" 2>/dev/null || true
  fi
  if [ -n "$rig_dir" ]; then "$root/scripts/audio-rig.sh" stop --dir "$rig_dir" || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_ms() { echo $(($(date +%s%N) / 1000000)); }
t0=$(now_ms)
stamp() { awk -v ms=$(($(now_ms) - t0)) 'BEGIN { printf "%7.1f s", ms / 1000 }'; }

unset QUIETLARK_RIG_DIR
eval "$("$root/scripts/audio-rig.sh" start --server "$server" --no-room)"
rig_dir=$QUIETLARK_RIG_DIR

# Speech without long pauses, played into the microphone over and over; a
# play that fails while the server is away is simply tried again.
espeak-ng -s 200 -w "$out/speech.wav" \
  'one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen'
(
  trap 'exit 0' TERM
  while :; do
    paplay -d "$QUIETLARK_RIG_NEAR_SINK" "$out/speech.wav" >/dev/null 2>&1 || sleep 0.2
  done
) &
feeder_pid=$!

# The recorder: parecord, the way most conferencing programs record, through
# the server's PulseAudio side (on PipeWire pipewire-pulse). A restart of the
# server ends its connection and so the recorder, and this loop opens it
# again. Like a program set to one microphone, it opens the source only once
# the server lists it, and stays on it: on PipeWire a stream whose source is
# missing records the default one (the rig's bare microphone) instead, and
# WirePlumber moves a stream that records the default source along with the
# default; while the rig's microphone is unplugged, the program's own
# microphone is the default, so without node.dont-reconnect the recorder
# would follow the rig's microphone when it comes back.
recording=$out/recording.raw
recorder_log=$out/recorder.log
: >"$recording"
: >"$recorder_log"
source_index() {
  pactl list short sources 2>/dev/null | awk -v name="$recorded_source" '$2 == name { print $1; exit }'
}
(
  rec=
  trap '[ -z "$rec" ] || kill "$rec" 2>/dev/null; exit 0' TERM
  while :; do
    if [ -n "$(source_index)" ]; then
      # Appending, so that the file can be emptied under it.
      parecord -d "$recorded_source" --raw --format=float32le --rate=48000 --channels=1 \
        --latency-msec=20 --property=media.name=soak-recorder --property=node.dont-reconnect=true \
        >>"$recording" 2>>"$recorder_log" &
      rec=$!
      echo "$rec" >"$out/recorder.pid"
      echo "$(stamp)  recorder $rec opened" >>"$recorder_log"
      wait "$rec" || true
      rec=
    fi
    sleep 0.2
  done
) &
recorder_pid=$!

# The index of the source that a recorder process records, if it records.
recorder_source() {  # pid
  pactl list source-outputs 2>/dev/null | awk -v pid="\"$1\"" '
    /^Source Output #/ { source = "" }
    $1 == "Source:" { source = $2 }
    $1 == "application.process.id" && $3 == pid { print source; exit }'
}

# True while the recorder records the program's output. One that the server
# put on another source (the source went away under it) is closed, and the
# loop opens it again on the right one.
recorder_on_output() {  # pid
  local got want
  got=$(recorder_source "$1")
  [ -n "$got" ] || return 1
  want=$(source_index)
  [ "$got" = "$want" ] && return 0
  echo "$(stamp)  recorder $1 recorded source $got, not $recorded_source (${want:-absent}): closed" \
    >>"$recorder_log"
  kill "$1" 2>/dev/null || true
  return 1
}

# The loudest sample of what the recorder gets from the program's output in
# the next moment; 0 when it got less than half of that or recorded
# anything else meanwhile.
probe_bytes=$((48000 * 4 * 6 / 10))
recording_peak() {
  local pid from to
  pid=$(cat "$out/recorder.pid" 2>/dev/null || true)
  if [ -z "$pid" ] || ! recorder_on_output "$pid"; then
    sleep 0.2
    echo 0
    return
  fi
  from=$(stat -c %s "$recording")
  if [ "$from" -gt $((64 << 20)) ]; then
    : >"$recording"
    from=0
  fi
  sleep 0.6
  to=$(stat -c %s "$recording")
  if [ "$(cat "$out/recorder.pid")" != "$pid" ] || ! recorder_on_output "$pid" ||
    [ $((to - from)) -lt $((probe_bytes / 2)) ]; then
    echo 0
    return
  fi
  tail -c +$((from + 1)) "$recording" | head -c $((to - from)) |
    sox -t raw -r 48000 -e floating-point -b 32 -c 1 - -n stat 2>&1 |
    awk '/Maximum amplitude/ { print $3; found = 1 } END { if (!found) print 0 }'
}
output_carries() { awk -v p="$(recording_peak)" 'BEGIN { exit !(p > 0.05) }'; }

# Waits until the output carries the microphone; prints the milliseconds
# from `since` (a now_ms reading), or fails after recover_within seconds.
wait_recovered() {
  local since=$1 deadline=$(($1 + recover_within * 1000))
  while [ "$(now_ms)" -lt "$deadline" ]; do
    kill -0 "$program_pid" 2>/dev/null || return 1
    if output_carries; then
      echo $(($(now_ms) - since))
      return 0
    fi
  done
  return 1
}

"$program" --mic Microphone --speaker Speakers --output "$output" --backend "$server" \
  >"$out/headless.log" 2>&1 &
program_pid=$!
echo "soak: $server, $minutes min, unplug every ${unplug_every}s (for ${unplugged_for}s)," \
  "server restart every ${restart_every}s; program pid $program_pid; logs in $out"

faults=0
failed=0
recovery_log=$out/recoveries.tsv
samples=$out/samples.tsv
printf 'fault\tkind\tat_s\trecovered\tms\n' >"$recovery_log"
printf 'minute\trss_kb\tprivate_kb\tshared_kb\tfds\tthreads\n' >"$samples"

start_ms=$(now_ms)
if ms=$(wait_recovered "$start_ms"); then
  echo "$(stamp)  start: \"$output\" carries the microphone after $ms ms"
else
  echo "$(stamp)  start: \"$output\" stayed silent"
  failed=1
fi

status_field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$program_pid/status"; }
sample() {
  local minute=$1 rss anon shmem file fds threads
  rss=$(status_field VmRSS)
  anon=$(status_field RssAnon)
  file=$(status_field RssFile)
  shmem=$(status_field RssShmem)
  fds=$(find "/proc/$program_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
  threads=$(find "/proc/$program_pid/task" -mindepth 1 -maxdepth 1 | wc -l)
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$minute" "$rss" "$anon" "$shmem" "$fds" "$threads" >>"$samples"
  echo "$(stamp)  minute $minute: RSS $rss kB (private $anon kB, files $file kB," \
    "shared with the server $shmem kB), $fds open files, $threads threads"
}

fault() {  # kind
  local kind=$1 at since ms
  faults=$((faults + 1))
  at=$(stamp)
  case $kind in
  unplug)
    "$root/scripts/audio-rig.sh" mic-remove
    sleep "$unplugged_for"
    "$root/scripts/audio-rig.sh" mic-add
    ;;
  restart)
    "$root/scripts/audio-rig.sh" restart
    ;;
  esac
  since=$(now_ms)
  if ms=$(wait_recovered "$since"); then
    echo "$at  fault $faults ($kind): recovered $ms ms after the $kind ended"
    printf '%s\t%s\t%s\tyes\t%s\n' "$faults" "$kind" "$(echo "$at" | tr -d ' s')" "$ms" >>"$recovery_log"
  else
    echo "$at  fault $faults ($kind): NOT recovered within ${recover_within}s"
    printf '%s\t%s\t%s\tno\t-\n' "$faults" "$kind" "$(echo "$at" | tr -d ' s')" >>"$recovery_log"
    failed=1
  fi
}

end_ms=$((start_ms + minutes * 60000))
next_sample=$((start_ms + 60000))
next_unplug=$((unplug_every > 0 ? start_ms + unplug_every * 1000 : end_ms + 1))
next_restart=$((restart_every > 0 ? start_ms + restart_every * 1000 : end_ms + 1))
minute=0
while :; do
  now=$(now_ms)
  [ "$now" -ge "$end_ms" ] && [ "$minute" -ge "$minutes" ] && break
  kill -0 "$program_pid" 2>/dev/null || { echo "$(stamp)  the program ended:"; tail -5 "$out/headless.log"; failed=1; break; }
  if [ "$now" -ge "$next_sample" ]; then
    minute=$((minute + 1))
    sample "$minute"
    next_sample=$((next_sample + 60000))
  elif [ "$now" -ge "$next_restart" ] && [ "$now" -lt "$end_ms" ]; then
    # An unplug due at the same moment is left out.
    [ "$next_unplug" -le "$now" ] && next_unplug=$((next_unplug + unplug_every * 1000))
    fault restart
    next_restart=$((next_restart + restart_every * 1000))
  elif [ "$now" -ge "$next_unplug" ] && [ "$now" -lt "$end_ms" ]; then
    fault unplug
    next_unplug=$((next_unplug + unplug_every * 1000))
  else
    sleep 0.2
  fi
done

# Growth after the first third, against the sample that ends it.
verdict=$(awk -F'\t' -v third=$(((minutes + 2) / 3)) -v tol="$rss_tolerance_kb" \
  -v ptol="$private_tolerance_kb" '
  NR == 1 { next }
  $1 == third { base_rss = $2; base_anon = $3; base_fds = $5; base_thr = $6; have = 1 }
  $1 > third {
    if ($2 - base_rss > grow_rss) grow_rss = $2 - base_rss
    if ($3 - base_anon > grow_anon) grow_anon = $3 - base_anon
    if ($5 - base_fds > grow_fds) grow_fds = $5 - base_fds
    if ($6 - base_thr > grow_thr) grow_thr = $6 - base_thr
    last = $0
  }
  END {
    if (!have) { print "fail no sample at minute " third; exit }
    bad = grow_rss > tol || grow_anon > ptol || grow_fds > 0 || grow_thr > 0
    printf "%s after minute %d: RSS +%d kB (tolerance %d kB), private +%d kB (tolerance %d kB), open files +%d, threads +%d\n",
      bad ? "fail" : "ok", third, grow_rss, tol, grow_anon, ptol, grow_fds, grow_thr
  }' "$samples")
recovered=$(awk -F'\t' 'NR > 1 && $4 == "yes"' "$recovery_log" | wc -l)
slowest=$(awk -F'\t' 'NR > 1 && $4 == "yes" && $5 > m { m = $5 } END { print m + 0 }' "$recovery_log")
echo "growth ${verdict#* }"
echo "the recorder was opened $(grep -c ' opened$' "$recorder_log") times" \
  "($(grep -c ': closed$' "$recorder_log") of them after it recorded another source)"
if [ $failed = 0 ] && [ "${verdict%% *}" = ok ]; then
  echo "soak: PASS: $recovered of $faults faults recovered (slowest $slowest ms), no growth beyond tolerance"
  # Kept only to look into a failure.
  rm -f "$recording"
  exit 0
fi
echo "soak: FAIL: $recovered of $faults faults recovered (slowest $slowest ms); growth ${verdict%% *}"
exit 1
