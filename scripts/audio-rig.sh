#!/usr/bin/env bash
# A private sound server with virtual devices, for the live tests, the
# demonstration and the benchmarks: a PulseAudio server, or a PipeWire
# session (pipewire, wireplumber and pipewire-pulse on a session bus of its
# own). It never touches a user's own server: runtime, state and
# configuration live in one private folder, and clients reach it only
# through the variables `env` prints: a PulseAudio-protocol client through
# PULSE_SERVER, a native PipeWire client through PIPEWIRE_RUNTIME_DIR (the
# session's socket `pipewire-0` lies there).
#
#   eval "$(scripts/audio-rig.sh start [options])"   # starts it, exports its variables
#   scripts/audio-rig.sh stop                         # stops it, removes its folder
#
# Commands (the rig folder comes from --dir or $QUIETLARK_RIG_DIR):
#   start [--dir DIR] [--server pulse|pipewire] [--room-ms N]
#         [--room-gain-db G] [--no-room] [--exact-room] [--mic-rate R]
#         [--mic-channels C] [--tap]
#                   starts the server (PulseAudio unless --server pipewire)
#                   and prints `export` lines for a shell
#   stop            stops the server (on PipeWire every daemon and the bus)
#                   and removes a folder that start created
#   env             prints the `export` lines again
#   room [--room-ms N] [--room-gain-db G] [--no-room] [--exact-room]
#                   replaces the simulated room of a running rig
#   mic-remove, mic-add
#                   unplugs and plugs the "Microphone" source again
#   restart         kills the server (as a crash would; on PipeWire its three
#                   daemons, while the bus stays) and starts it again in the
#                   same folder with the same devices and room; clients see
#                   their connection die and must reconnect
#   kick            suspends and resumes every sink, so that an idle sink
#                   that was rendering long blocks delivers at once; does
#                   nothing on PipeWire, whose null sinks need no such help
#                   and whose remapped monitors stay silent after it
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
#                    attenuation (--room-gain-db, default 0). PulseAudio's
#                    loopback steers its delay by resampling, so its echo
#                    drifts by a few milliseconds over a call and is never
#                    an exact copy; --exact-room turns that off, and the
#                    echo is then as exact as PipeWire's, whose loopback
#                    keeps its delay to the sample either way
#
# --tap builds the same devices so that one recording holds the microphone
# and the cable on one clock: "Mic Feed" becomes a stereo sink whose left
# channel is the microphone (fed through the `micin` sink) and whose right
# channel is "Virtual Cable". Recording `micfeed.monitor` then gives the
# signal before (left) and after (right) a program, sample-aligned, which is
# what the echo and latency measurements need. On PipeWire the room's volume
# is then lowered by what the server's stereo-to-mono mix adds over
# PulseAudio's, so that the microphone hears the room alike on both.
#
# The folder: `runtime/` (mode 0700) holds the sockets and, on PipeWire, is
# the session's XDG_RUNTIME_DIR, with pipewire-pulse's socket in
# `runtime/pulse/`; `config/` and `state/` hold the servers' configuration
# and stored state; `server` says which kind runs; `pid` is the server's
# process id (on PipeWire the pipewire daemon's), `pids` names all three
# daemons of a PipeWire session and `bus_pid` its session bus.
set -euo pipefail

# During a start, the exit (on a failure here or of any command) stops
# whatever had started.
die() {
  echo "audio-rig: $*" >&2
  exit 1
}

cmd=${1:-}
[ -n "$cmd" ] || die "usage: audio-rig.sh start|stop|env|room|mic-remove|mic-add|restart|kick [options]"
shift

dir=${QUIETLARK_RIG_DIR:-}
server=pulse
room_ms=30
room_gain_db=0
room=1
exact_room=0
mic_rate=48000
mic_channels=2
tap=0
while [ $# -gt 0 ]; do
  case $1 in
  --dir) dir=$2; shift 2 ;;
  --server) server=$2; shift 2 ;;
  --room-ms) room_ms=$2; shift 2 ;;
  --room-gain-db) room_gain_db=$2; shift 2 ;;
  --no-room) room=0; shift ;;
  --exact-room) exact_room=1; shift ;;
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
# The folder's path goes into the server's start-up file and, in single
# quotes, into the `export` lines a shell evaluates: plain path characters
# only, so that it can never end a quote or start a line there.
if [ -n "$dir" ] && ! [[ $dir =~ ^[A-Za-z0-9._/-]+$ ]]; then
  die "the rig folder may hold only letters, digits and . _ / -, not $(printf '%q' "$dir")"
fi
is_uint "$room_ms" || die "--room-ms wants whole milliseconds, got '$room_ms'"
[[ $room_gain_db =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || die "--room-gain-db wants a number of dB, got '$room_gain_db'"
is_uint "$mic_rate" || die "--mic-rate wants a whole rate in Hz, got '$mic_rate'"
[ "$mic_channels" = 1 ] || [ "$mic_channels" = 2 ] || die "--mic-channels is 1 or 2"
[ "$server" = pulse ] || [ "$server" = pipewire ] || die "--server is pulse or pipewire, got '$server'"

# The kind of server of the rig in the folder (a rig from before there were
# kinds is PulseAudio).
rig_server() {
  cat "$dir/server" 2>/dev/null || echo pulse
}
on_pipewire() { [ "$(rig_server)" = pipewire ]; }

# Where the PulseAudio-protocol socket `native` lies.
pulse_runtime() {
  if on_pipewire; then echo "$dir/runtime/pulse"; else echo "$dir/runtime"; fi
}

# Every client call goes to the private server only, and never starts one.
client_env() {
  local runtime
  runtime=$(pulse_runtime)
  export PULSE_SERVER="unix:$runtime/native"
  export PULSE_RUNTIME_PATH="$runtime"
  export PULSE_STATE_PATH="$dir/state"
  export PULSE_CONFIG_PATH="$dir/config"
  export PULSE_CLIENTCONFIG="$dir/config/client.conf"
  export PULSE_COOKIE="$dir/config/cookie"
  if on_pipewire; then export PIPEWIRE_RUNTIME_DIR="$dir/runtime"; fi
}

print_env() {
  local near=micfeed
  [ "$(cat "$dir/topology" 2>/dev/null)" = tap ] && near=micin
  cat <<EOF
export QUIETLARK_RIG_DIR='$dir'
export QUIETLARK_RIG_SERVER='$(rig_server)'
export PULSE_SERVER='unix:$(pulse_runtime)/native'
export PULSE_RUNTIME_PATH='$(pulse_runtime)'
export PULSE_STATE_PATH='$dir/state'
export PULSE_CONFIG_PATH='$dir/config'
export PULSE_CLIENTCONFIG='$dir/config/client.conf'
export PULSE_COOKIE='$dir/config/cookie'
export QUIETLARK_RIG_NEAR_SINK='$near'
EOF
  if on_pipewire; then echo "export PIPEWIRE_RUNTIME_DIR='$dir/runtime'"; fi
}

need_dir() {
  [ -n "$dir" ] || die "no rig folder: pass --dir or set QUIETLARK_RIG_DIR"
  [ -f "$dir/pid" ] || die "no rig runs in $dir"
  client_env
}

near_sink() {
  if [ "$(cat "$dir/topology")" = tap ]; then echo micin; else echo micfeed; fi
}

# A device's properties as one module argument. The whole list is quoted:
# both servers read it so, from pactl and from a start-up file, while
# pipewire-pulse cuts an unquoted description at its first space.
properties() {  # sink|source description [more properties]
  echo "$1_properties='device.description=\"$2\"${3:+ $3}'"
}

# The modules that make the rig's sinks, one "module arguments" line each,
# in the order they load.
sink_modules() {
  echo "module-null-sink sink_name=speakers rate=48000 channels=2 $(properties sink Speakers)"
  if [ "$(cat "$dir/topology")" = tap ]; then
    echo "module-null-sink sink_name=micfeed rate=48000 channels=2 $(properties sink 'Mic Feed')"
    echo "module-remap-sink sink_name=micin master=micfeed channels=1" \
      "channel_map=mono master_channel_map=front-left remix=no $(properties sink 'Mic In')"
    echo "module-remap-sink sink_name=cable master=micfeed channels=2" \
      "channel_map=front-left,front-right master_channel_map=front-right,front-right remix=no" \
      "$(properties sink 'Virtual Cable')"
  else
    echo "module-null-sink sink_name=micfeed rate=$(cat "$dir/mic_rate")" \
      "channels=$(cat "$dir/mic_channels") $(properties sink 'Mic Feed')"
    echo "module-null-sink sink_name=cable rate=48000 channels=2 $(properties sink 'Virtual Cable')"
  fi
}

# pipewire-pulse's remapped source fills only the first of two channels
# that name the same master channel and leaves the second silent, which
# would halve a stereo microphone's mono mix. On PipeWire the tap's stereo
# microphone is therefore upmixed from a mono stage that holds the feed's
# left channel.
mono_stage() {
  on_pipewire && [ "$(cat "$dir/topology")" = tap ] && [ "$(cat "$dir/mic_channels")" = 2 ]
}

load_mono_stage() {
  pactl load-module module-remap-source source_name=micleft master=micfeed.monitor \
    master_channel_map=front-left channel_map=mono remix=no \
    "$(properties source 'Mic Feed Left')" >/dev/null
}

# The arguments of the microphone's module-remap-source, as one word.
mic_args() {
  local map rate extra= master=micfeed.monitor remix=no
  rate=$(cat "$dir/mic_rate")
  if mono_stage; then
    master=micleft
    map="channels=2 channel_map=front-left,front-right"
    remix=yes
  elif [ "$(cat "$dir/topology")" = tap ]; then
    # The microphone hears only the left channel of the stereo feed.
    if [ "$(cat "$dir/mic_channels")" = 1 ]; then
      map="master_channel_map=front-left channel_map=mono"
    else
      map="master_channel_map=front-left,front-left channel_map=front-left,front-right"
    fi
  else
    map="channels=$(cat "$dir/mic_channels")"
  fi
  # pipewire-pulse gives a remapped source the graph's rate whatever `rate`
  # asks; the node property sets it.
  if on_pipewire; then extra="audio.rate=$rate"; fi
  echo "source_name=microphone master=$master rate=$rate $map remix=$remix" \
    "$(properties source Microphone "$extra")"
}

load_mic() {
  pactl load-module module-remap-source "$(mic_args)" >"$dir/mic_module"
  pactl set-default-source microphone
}

# What the room's volume changes by on PipeWire with --tap (see load_room):
# its stereo-to-mono mix keeps the channels' power, PulseAudio's averages.
pipewire_mono_mix_db=-3.01

# Loads the simulated room: the loudspeaker's sound reaching the microphone.
load_room() {
  local ms=$1 gain_db=$2 exact=$3 module input steer=()
  echo "$ms $gain_db $exact" >"$dir/room_settings"
  # Both sinks run on the server's one clock, so an unsteered loopback
  # holds its delay.
  if [ "$exact" = 1 ] && ! on_pipewire; then steer=(adjust_time=0); fi
  module=$(pactl load-module module-loopback source=speakers.monitor sink="$(near_sink)" \
    latency_msec="$ms" "${steer[@]}" source_dont_move=true sink_dont_move=true \
    "sink_input_properties=media.name=room")
  echo "$module" >"$dir/room_module"
  # With --tap the room mixes the loudspeaker's two channels into the mono
  # near-end sink, while the near end's voice goes there as it is. PipeWire
  # keeps the two channels' power where PulseAudio averages them, so its
  # microphone would hear the same room louder against the voice; the room's
  # volume makes up for that, so that calls on both servers hear alike.
  if on_pipewire && [ "$(cat "$dir/topology")" = tap ]; then
    gain_db=$(awk -v g="$gain_db" -v c="$pipewire_mono_mix_db" 'BEGIN { printf "%.2f", g + c }')
  fi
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
  on_pipewire && return 0
  local sink
  for sink in $(pactl list short sinks | awk '{ print $2 }'); do
    pactl suspend-sink "$sink" 1
    pactl suspend-sink "$sink" 0
  done
}

start() {
  local tool
  if [ "$server" = pipewire ]; then
    for tool in pipewire wireplumber pipewire-pulse dbus-daemon pactl; do
      command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh)"
    done
  else
    command -v pulseaudio >/dev/null || die "pulseaudio is not installed (scripts/install-deps.sh)"
  fi
  local created=0
  if [ -z "$dir" ]; then
    dir=$(mktemp -d /tmp/quietlark-rig.XXXXXX)
    created=1
  fi
  [ -f "$dir/pid" ] && alive "$(cat "$dir/pid")" && die "a rig already runs in $dir"
  mkdir -p "$dir/runtime" "$dir/state" "$dir/config"
  chmod 0700 "$dir/runtime"
  [ $created = 1 ] && touch "$dir/created"
  starting=1
  trap 'if [ -n "${starting:-}" ]; then stop; fi' EXIT
  echo "$server" >"$dir/server"
  echo "$mic_rate" >"$dir/mic_rate"
  echo "$mic_channels" >"$dir/mic_channels"
  if [ $tap = 1 ]; then echo tap >"$dir/topology"; else echo plain >"$dir/topology"; fi
  client_env
  printf 'autospawn = no\n' >"$dir/config/client.conf"

  if on_pipewire; then
    mkdir -p "$dir/runtime/pulse" "$dir/config/pipewire/pipewire.conf.d"
    chmod 0700 "$dir/runtime/pulse"
    # One graph rate: no rate switching while streams come and go.
    cat >"$dir/config/pipewire/pipewire.conf.d/quietlark-rig.conf" <<EOF
context.properties = {
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
}
EOF
  else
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
    {
      echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/runtime/native"
      sink_modules | sed 's/^/load-module /'
      echo "set-default-sink speakers"
    } >"$dir/rig.pa"
  fi

  launch
  populate
  starting=
  trap - EXIT
  print_env
}

# Starts the server and waits until it answers; on PulseAudio it has its
# sinks then, from its start-up file.
launch() {
  if on_pipewire; then
    launch_pipewire
    return
  fi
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
  pactl info >/dev/null 2>&1 || die "the server does not answer; see $dir/server.log"
}

# Starts one daemon of the PipeWire session in the background, with the
# session's folders, and records its process id.
spawn() {  # name command...
  local name=$1
  shift
  env XDG_RUNTIME_DIR="$dir/runtime" PIPEWIRE_RUNTIME_DIR="$dir/runtime" \
    XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" \
    PULSE_RUNTIME_PATH="$dir/runtime/pulse" DBUS_SESSION_BUS_ADDRESS="$(cat "$dir/bus_address")" \
    "$@" </dev/null >>"$dir/$name.log" 2>&1 &
  echo "$name $!" >>"$dir/pids"
}

# Waits up to five seconds for a command to succeed.
wait_for() {
  for _ in $(seq 1 100); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

wireplumber_connected() {
  pactl list short clients 2>/dev/null | awk '$3 == "wireplumber" { found = 1 } END { exit !found }'
}

launch_pipewire() {
  local runtime=$dir/runtime
  # The session bus outlives a restart of the daemons, as a login's does.
  if ! { [ -f "$dir/bus_pid" ] && alive "$(cat "$dir/bus_pid")"; }; then
    dbus-daemon --session --fork --nopidfile --address="unix:path=$runtime/bus" \
      --print-address=3 --print-pid=4 3>"$dir/bus_address" 4>"$dir/bus_pid" \
      </dev/null >>"$dir/bus.log" 2>&1 || die "the session bus did not start; see $dir/bus.log"
  fi
  # The sockets of a killed session stay behind; waiting on them would not wait.
  rm -f "$runtime/pipewire-0" "$runtime/pulse/native" "$runtime/pulse/pid" "$dir/pids"
  spawn pipewire pipewire
  awk '$1 == "pipewire" { print $2 }' "$dir/pids" >"$dir/pid"
  wait_for test -S "$runtime/pipewire-0" || die "pipewire did not start; see $dir/pipewire.log"
  spawn wireplumber wireplumber
  spawn pipewire-pulse pipewire-pulse
  wait_for pactl info >/dev/null 2>&1 ||
    die "pipewire-pulse does not answer; see $dir/pipewire-pulse.log"
  # Devices made before the session manager watches miss their links.
  wait_for wireplumber_connected || die "wireplumber did not connect; see $dir/wireplumber.log"
}

# Makes the devices, the microphone (when it is plugged in) and the room of
# a server that has just answered.
populate() {
  local module args settings
  if on_pipewire; then
    while read -r module args; do
      pactl load-module "$module" "$args" >/dev/null
    done < <(sink_modules)
    pactl set-default-sink speakers
    if mono_stage; then load_mono_stage; fi
  fi
  if [ "${starting:-}" = 1 ] || [ -f "$dir/mic_module" ]; then load_mic; fi
  if [ "${starting:-}" = 1 ]; then
    if [ $room = 1 ]; then load_room "$room_ms" "$room_gain_db" "$exact_room"; fi
  else
    settings=$(cat "$dir/room_settings" 2>/dev/null || true)
    # shellcheck disable=SC2086
    if [ -n "$settings" ]; then load_room $settings; fi
  fi
  kick
}

# The server's daemons, as recorded: "name pid" lines.
daemon_pids() {
  if on_pipewire; then
    awk '{ print $2 }' "$dir/pids" 2>/dev/null || true
  else
    cat "$dir/pid" 2>/dev/null || true
  fi
}

# Sends a signal to processes and waits up to five seconds for them to end;
# true when all have.
end_processes() {  # signal pids...
  local signal=$1 pid left
  shift
  for pid in "$@"; do kill "-$signal" "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 100); do
    left=0
    for pid in "$@"; do alive "$pid" && left=1; done
    [ $left = 0 ] && return 0
    sleep 0.05
  done
  return 1
}

# The server dies without a goodbye to its clients, as in a crash, and comes
# back with the devices and the room it had.
restart() {
  local pids
  mapfile -t pids < <(daemon_pids)
  [ ${#pids[@]} -gt 0 ] || die "no server process is recorded in $dir"
  end_processes KILL "${pids[@]}" || die "the server ${pids[*]} does not end"
  rm -f "$dir/pid" "$dir/runtime/pid" "$dir/room_module"
  launch
  populate
}

stop() {
  [ -n "$dir" ] || die "no rig folder: pass --dir or set QUIETLARK_RIG_DIR"
  local pids
  # pipewire-pulse and wireplumber go before the daemon they are clients of.
  mapfile -t pids < <(daemon_pids | tac)
  if [ ${#pids[@]} -gt 0 ]; then
    end_processes TERM "${pids[@]}" || end_processes KILL "${pids[@]}" || true
  fi
  if [ -f "$dir/bus_pid" ]; then
    end_processes TERM "$(cat "$dir/bus_pid")" || end_processes KILL "$(cat "$dir/bus_pid")" || true
    rm -f "$dir/bus_pid"
  fi
  rm -f "$dir/pid" "$dir/pids"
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
  if [ $room = 1 ]; then load_room "$room_ms" "$room_gain_db" "$exact_room"; fi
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
  pactl load-module module-remap-source "$(mic_args)" >"$dir/mic_module"
  ;;
restart) need_dir; restart ;;
kick) need_dir; kick ;;
*) die "unknown command: $cmd" ;;
esac
