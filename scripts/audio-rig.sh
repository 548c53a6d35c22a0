#!/usr/bin/env bash
# A private PulseAudio server with virtual devices, for the live tests, the
# demonstration and the benchmarks. It never touches a user's own server:
# runtime, state and configuration live in one private folder, and clients
# reach it only through the variables `env` prints.
#
#   eval "$(scripts/audio-rig.sh start [options])"   # starts it, exports its variables
#   scripts/audio-rig.sh stop                         # stops it, removes its folder
#
# Commands (the rig folder comes from --dir or $QUIETLARK_RIG_DIR):
#   start [--dir DIR] [--room-ms N] [--room-gain-db G] [--no-room]
#         [--mic-rate R] [--mic-channels C] [--tap]
#                   starts the server and prints `export` lines for a shell
#   stop            stops the server and removes a folder that start created
#   env             prints the `export` lines again
#   room [--room-ms N] [--room-gain-db G] [--no-room]
#                   replaces the simulated room of a running rig
#   mic-remove, mic-add
#                   unplugs and plugs the "Microphone" source again
#   restart         kills the server (as a crash would) and starts it again
#                   in the same folder with the same devices and room;
#                   clients see their connection die and must reconnect
#   kick            suspends and resumes every sink, so that an idle sink
#                   that was rendering long blocks delivers at once
#
# Devices:
#   "Speakers"       sink `speakers`, 48 kHz stereo: the loudspeaker
#   "Microphone"     source `microphone`, a real capture source (not a
#                    monitor) remapped from the "Mic Feed" sink's monitor
#   "Mic Feed"       sink `micfeed`: whatever plays here is what the
#                    microphone hears; near-end talk goes into
#                    $QUIETLARK_RIG_NEAR_SINK
#   "Virtual Cable"  sink `cable`, 48 kHz stereo: where a program plays
#                    the cleaned microphone; record `cable.monitor`
#   room             a loopback from `speakers.monitor` into the near-end
#                    sink with a real delay (--room-ms, default 30) and an
#                    attenuation (--room-gain-db, default 0)
#
# --tap builds the same devices so that one recording holds the microphone
# and the cable on one clock: "Mic Feed" becomes a stereo sink whose left
# channel is the microphone (fed through the `micin` sink) and whose right
# channel is "Virtual Cable". Recording `micfeed.monitor` then gives the
# signal before (left) and after (right) a program, sample-aligned, which is
# what the echo and latency measurements need.
set -euo pipefail

die() {
  echo "audio-rig: $*" >&2
  if [ -n "${starting:-}" ]; then stop; fi
  exit 1
}

cmd=${1:-}
[ -n "$cmd" ] || die "usage: audio-rig.sh start|stop|env|room|mic-remove|mic-add|restart|kick [options]"
shift

dir=${QUIETLARK_RIG_DIR:-}
room_ms=30
room_gain_db=0
room=1
mic_rate=48000
mic_channels=2
tap=0
while [ $# -gt 0 ]; do
  case $1 in
  --dir) dir=$2; shift 2 ;;
  --room-ms) room_ms=$2; shift 2 ;;
  --room-gain-db) room_gain_db=$2; shift 2 ;;
  --no-room) room=0; shift ;;
  --mic-rate) mic_rate=$2; shift 2 ;;
  --mic-channels) mic_channels=$2; shift 2 ;;
  --tap) tap=1; shift ;;
  *) die "unknown option: $1" ;;
  esac
done

# Whether a process still runs; a dead one that its parent has not reaped
# yet (the daemon's parent is whatever adopted it, which may take a while)
# counts as gone, so that a restart need not wait for the reaping.
alive() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

is_uint() { [[ $1 =~ ^[0-9]+$ ]]; }
is_uint "$room_ms" || die "--room-ms wants whole milliseconds, got '$room_ms'"
[[ $room_gain_db =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || die "--room-gain-db wants a number of dB, got '$room_gain_db'"
is_uint "$mic_rate" || die "--mic-rate wants a whole rate in Hz, got '$mic_rate'"
[ "$mic_channels" = 1 ] || [ "$mic_channels" = 2 ] || die "--mic-channels is 1 or 2"

# Every client call goes to the private server only, and never starts one.
client_env() {
  export PULSE_SERVER="unix:$dir/runtime/native"
  export PULSE_RUNTIME_PATH="$dir/runtime"
  export PULSE_STATE_PATH="$dir/state"
  export PULSE_CONFIG_PATH="$dir/config"
  export PULSE_CLIENTCONFIG="$dir/config/client.conf"
  export PULSE_COOKIE="$dir/config/cookie"
}

print_env() {
  local near=micfeed
  [ "$(cat "$dir/topology" 2>/dev/null)" = tap ] && near=micin
  cat <<EOF
export QUIETLARK_RIG_DIR='$dir'
export PULSE_SERVER='unix:$dir/runtime/native'
export PULSE_RUNTIME_PATH='$dir/runtime'
export PULSE_STATE_PATH='$dir/state'
export PULSE_CONFIG_PATH='$dir/config'
export PULSE_CLIENTCONFIG='$dir/config/client.conf'
export PULSE_COOKIE='$dir/config/cookie'
export QUIETLARK_RIG_NEAR_SINK='$near'
EOF
}

need_dir() {
  [ -n "$dir" ] || die "no rig folder: pass --dir or set QUIETLARK_RIG_DIR"
  [ -f "$dir/pid" ] || die "no rig runs in $dir"
  client_env
}

near_sink() {
  if [ "$(cat "$dir/topology")" = tap ]; then echo micin; else echo micfeed; fi
}

mic_args() {
  local map
  if [ "$(cat "$dir/topology")" = tap ]; then
    # The microphone hears only the left channel of the stereo feed.
    if [ "$(cat "$dir/mic_channels")" = 1 ]; then
      map="master_channel_map=front-left channel_map=mono"
    else
      map="master_channel_map=front-left,front-left channel_map=front-left,front-right"
    fi
  else
    map="channels=$(cat "$dir/mic_channels")"
  fi
  echo "source_name=microphone master=micfeed.monitor rate=$(cat "$dir/mic_rate") $map remix=no" \
    "source_properties=device.description=Microphone"
}

# Loads the simulated room: the loudspeaker's sound reaching the microphone.
load_room() {
  local ms=$1 gain_db=$2 module input
  echo "$ms $gain_db" >"$dir/room_settings"
  module=$(pactl load-module module-loopback source=speakers.monitor sink="$(near_sink)" \
    latency_msec="$ms" source_dont_move=true sink_dont_move=true \
    "sink_input_properties=media.name=room")
  echo "$module" >"$dir/room_module"
  if [ "$gain_db" != 0 ]; then
    input=$(pactl list sink-inputs | awk -v m="$module" '
      /^Sink Input #/ { sub(/^Sink Input #/, ""); idx = $0 }
      /Owner Module:/ && $3 == m { print idx; exit }')
    [ -n "$input" ] || die "room loopback has no playback stream"
    pactl set-sink-input-volume "$input" "${gain_db}dB"
  fi
}

unload_room() {
  if [ -f "$dir/room_module" ]; then
    pactl unload-module "$(cat "$dir/room_module")" 2>/dev/null || true
    rm -f "$dir/room_module"
  fi
  rm -f "$dir/room_settings"
}

kick() {
  local sink
  for sink in $(pactl list short sinks | awk '{ print $2 }'); do
    pactl suspend-sink "$sink" 1
    pactl suspend-sink "$sink" 0
  done
}

start() {
  command -v pulseaudio >/dev/null || die "pulseaudio is not installed (scripts/install-deps.sh)"
  local created=0
  if [ -z "$dir" ]; then
    dir=$(mktemp -d /tmp/quietlark-rig.XXXXXX)
    created=1
  fi
  mkdir -p "$dir/runtime" "$dir/state" "$dir/config"
  [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null && die "a rig already runs in $dir"
  [ $created = 1 ] && touch "$dir/created"
  starting=1
  echo "$mic_rate" >"$dir/mic_rate"
  echo "$mic_channels" >"$dir/mic_channels"
  if [ $tap = 1 ]; then echo tap >"$dir/topology"; else echo plain >"$dir/topology"; fi
  client_env

  cat >"$dir/config/daemon.conf" <<EOF
default-sample-rate = 48000
alternate-sample-rate = 48000
default-sample-channels = 2
default-sample-format = float32le
exit-idle-time = -1
realtime-scheduling = no
high-priority = no
flat-volumes = no
EOF
  printf 'autospawn = no\n' >"$dir/config/client.conf"

  {
    echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/runtime/native"
    echo "load-module module-null-sink sink_name=speakers rate=48000 channels=2" \
      "sink_properties=device.description=Speakers"
    if [ $tap = 1 ]; then
      echo "load-module module-null-sink sink_name=micfeed rate=48000 channels=2" \
        "sink_properties=device.description=\"Mic\\ Feed\""
      echo "load-module module-remap-sink sink_name=micin master=micfeed channels=1" \
        "channel_map=mono master_channel_map=front-left remix=no" \
        "sink_properties=device.description=\"Mic\\ In\""
      echo "load-module module-remap-sink sink_name=cable master=micfeed channels=2" \
        "channel_map=front-left,front-right master_channel_map=front-right,front-right remix=no" \
        "sink_properties=device.description=\"Virtual\\ Cable\""
    else
      echo "load-module module-null-sink sink_name=micfeed rate=$mic_rate channels=$mic_channels" \
        "sink_properties=device.description=\"Mic\\ Feed\""
      echo "load-module module-null-sink sink_name=cable rate=48000 channels=2" \
        "sink_properties=device.description=\"Virtual\\ Cable\""
    fi
    echo "set-default-sink speakers"
  } >"$dir/rig.pa"

  launch
  # From here on a failure leaves no server behind.
  trap 'stop' ERR
  pactl info >/dev/null 2>&1 || die "the server does not answer; see $dir/server.log"

  pactl load-module module-remap-source $(mic_args) >"$dir/mic_module"
  pactl set-default-source microphone
  if [ $room = 1 ]; then load_room "$room_ms" "$room_gain_db"; fi
  kick
  starting=
  trap - ERR
  print_env
}

# Starts the server on the folder's start-up file and waits until it answers.
launch() {
  # A server started as root warns that it runs as root; it works all the same.
  pulseaudio -D -n -F "$dir/rig.pa" --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=yes --log-target="file:$dir/server.log" 2>>"$dir/server.log" ||
    die "the server did not start; see $dir/server.log"
  local i
  for i in $(seq 1 50); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  cat "$dir/runtime/pid" >"$dir/pid" 2>/dev/null || true
}

# The server dies without a goodbye to its clients, as in a crash, and comes
# back with the devices and the room it had.
restart() {
  local pid i settings
  pid=$(cat "$dir/pid")
  kill -KILL "$pid" 2>/dev/null || true
  for i in $(seq 1 100); do
    alive "$pid" || break
    sleep 0.05
  done
  alive "$pid" && die "the server $pid does not end"
  rm -f "$dir/pid" "$dir/runtime/pid" "$dir/room_module"
  settings=$(cat "$dir/room_settings" 2>/dev/null || true)
  launch
  pactl info >/dev/null 2>&1 || die "the server does not answer after a restart; see $dir/server.log"
  if [ -f "$dir/mic_module" ]; then
    pactl load-module module-remap-source $(mic_args) >"$dir/mic_module"
    pactl set-default-source microphone
  fi
  # shellcheck disable=SC2086
  [ -n "$settings" ] && load_room $settings
  kick
}

stop() {
  [ -n "$dir" ] || die "no rig folder: pass --dir or set QUIETLARK_RIG_DIR"
  if [ -f "$dir/pid" ]; then
    local pid i
    pid=$(cat "$dir/pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      for i in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    fi
    rm -f "$dir/pid"
  fi
  if [ -f "$dir/created" ]; then
    rm -rf "$dir"
  fi
}

case $cmd in
start) start ;;
stop) stop ;;
env) need_dir; print_env ;;
room)
  need_dir
  unload_room
  if [ $room = 1 ]; then load_room "$room_ms" "$room_gain_db"; fi
  ;;
mic-remove)
  need_dir
  pactl unload-module "$(cat "$dir/mic_module")"
  # A restart brings back only a microphone that is plugged in.
  rm -f "$dir/mic_module"
  # The server unloads a module a moment after it answers.
  for _ in $(seq 1 50); do
    pactl list short sources | awk '$2 == "microphone" { found = 1 } END { exit !found }' || break
    sleep 0.05
  done
  ;;
mic-add)
  need_dir
  pactl load-module module-remap-source $(mic_args) >"$dir/mic_module"
  ;;
restart) need_dir; restart ;;
kick) need_dir; kick ;;
*) die "unknown command: $cmd" ;;
esac
