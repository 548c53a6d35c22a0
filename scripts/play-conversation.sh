#!/usr/bin/env bash
# Plays a call made by make-conversation.sh on a running --tap rig and
# records it: far.wav into the far-end sink (the loudspeaker, by default
# "Speakers"), near.wav into the microphone's near-end input, and the
# rig's tap (microphone left, "Virtual Cable" right) into TAP.wav.
# On a PipeWire rig both talkers play from one stream (see below).
# On a PipeWire rig, --right NODE records the "Microphone" source's own
# output left and the output of NODE (a source node, such as Quietlark's
# own microphone) right instead: one recorder whose two inputs are linked
# in the same graph, so both channels keep one clock as the tap's do, and
# the delay between them is the one from the microphone a program records
# to NODE, without the rig's own stages before the microphone.
# Usage: scripts/play-conversation.sh [--right NODE] CONVERSATION_DIR TAP.wav [FAR_SINK]
set -euo pipefail
usage="usage: play-conversation.sh [--right NODE] CONVERSATION_DIR TAP.wav [FAR_SINK]"
right=
if [ "${1:-}" = --right ]; then
  right=${2:?$usage}
  shift 2
fi
conv=${1:?$usage}
tap=${2:?$usage}
far_sink=${3:-speakers}
[ -n "${PULSE_SERVER:-}" ] && [ -n "${QUIETLARK_RIG_NEAR_SINK:-}" ] ||
  { echo "play-conversation: run inside a rig (eval \"\$(scripts/audio-rig.sh start --tap)\")" >&2; exit 1; }

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The lead-in lets the recording settle before anyone talks; the tail
# keeps the last words' way through the canceller.
lead_s=1
tail_s=1.5
# link_when_there OUTPUT_PORT INPUT_PORT: links two ports once both exist.
link_when_there() {
  local _
  for _ in $(seq 1 100); do
    pw-link "$1" "$2" 2>/dev/null && return 0
    sleep 0.02
  done
  echo "play-conversation: cannot link $1 to $2" >&2
  pw-link -o >&2 || true
  return 1
}

if [ -n "$right" ]; then
  [ -n "${PIPEWIRE_RUNTIME_DIR:-}" ] || { echo "play-conversation: --right needs a PipeWire rig" >&2; exit 1; }
  recorder_node=quietlark-tap-$$
  pw-record --target 0 --rate 48000 --channels 2 --channel-map FL,FR --format f32 \
    -P "{ node.name = \"$recorder_node\" }" "$tap" &
  recorder=$!
  pids+=("$recorder")
  link_when_there microphone:capture_FL "$recorder_node:input_FL"
  # The node's first output port, whatever its channel is called.
  port=
  for _ in $(seq 1 100); do
    port=$(pw-link -o | awk -v n="$right:" 'index($0, n) == 1 { print; exit }')
    [ -n "$port" ] && break
    sleep 0.02
  done
  [ -n "$port" ] || { echo "play-conversation: $right has no output port" >&2; exit 1; }
  link_when_there "$port" "$recorder_node:input_FR"
else
  parecord -d micfeed.monitor --rate=48000 --channels=2 --format=float32le --latency-msec=20 \
    --file-format=wav "$tap" &
  recorder=$!
  pids+=("$recorder")
fi
sleep "$lead_s"
if [ -n "${PIPEWIRE_RUNTIME_DIR:-}" ]; then
  # Both talkers from one stream, so that they keep the timing of the
  # conversation: two players through pipewire-pulse start apart by a
  # different few milliseconds each call, and a loaded graph drops cycles
  # of one and not the other, so the far end drifts against the near end
  # within a call, which alone moves the near end's level while both talk
  # by several dB. The far end plays on both loudspeaker channels, as
  # paplay plays a mono file.
  talkers_wav=$(mktemp --suffix=.wav)
  trap 'cleanup; rm -f "$talkers_wav"' EXIT
  sox -M "$conv/far.wav" "$conv/far.wav" "$conv/near.wav" "$talkers_wav"
  talkers_node=quietlark-talkers-$$
  pw-play --target 0 --latency 20ms --channels 3 --channel-map FL,FR,FC \
    -P "{ node.name = \"$talkers_node\" }" "$talkers_wav" &
  talkers=$!
  pids+=("$talkers")
  far_ports=$(pw-link -i | awk -v n="$far_sink:" 'index($0, n) == 1' | head -n 2)
  [ "$(wc -l <<<"$far_ports")" = 2 ] || { echo "play-conversation: $far_sink has no two inputs" >&2; exit 1; }
  near_port=$(pw-link -i | awk -v n="$QUIETLARK_RIG_NEAR_SINK:" 'index($0, n) == 1 { print; exit }')
  [ -n "$near_port" ] || { echo "play-conversation: $QUIETLARK_RIG_NEAR_SINK has no input" >&2; exit 1; }
  # The near end's link first: the stream runs from its first link on, and
  # the conversation opens with the far end.
  link_when_there "$talkers_node:output_FC" "$near_port"
  link_when_there "$talkers_node:output_FL" "$(sed -n 1p <<<"$far_ports")"
  link_when_there "$talkers_node:output_FR" "$(sed -n 2p <<<"$far_ports")"
  wait "$talkers"
else
  paplay -d "$far_sink" --latency-msec=20 "$conv/far.wav" &
  far=$!
  pids+=("$far")
  paplay -d "$QUIETLARK_RIG_NEAR_SINK" --latency-msec=20 "$conv/near.wav" &
  near=$!
  pids+=("$near")
  wait "$far" "$near"
fi
sleep "$tail_s"
kill -INT "$recorder"
wait "$recorder" || true
pids=()
[ -s "$tap" ] || { echo "play-conversation: nothing was recorded" >&2; exit 1; }
