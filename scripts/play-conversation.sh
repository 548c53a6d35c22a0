#!/usr/bin/env bash
# Plays a call made by make-conversation.sh on a running --tap rig and
# records it: far.wav into the far-end sink (the loudspeaker, by default
# "Speakers"), near.wav into the microphone's near-end input, and the
# rig's tap (microphone left, "Virtual Cable" right) into TAP.wav.
# Usage: scripts/play-conversation.sh CONVERSATION_DIR TAP.wav [FAR_SINK]
set -euo pipefail
conv=${1:?usage: play-conversation.sh CONVERSATION_DIR TAP.wav [FAR_SINK]}
tap=${2:?usage: play-conversation.sh CONVERSATION_DIR TAP.wav [FAR_SINK]}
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
parecord -d micfeed.monitor --rate=48000 --channels=2 --format=float32le --latency-msec=20 \
  --file-format=wav "$tap" &
recorder=$!
pids+=("$recorder")
sleep "$lead_s"
paplay -d "$far_sink" --latency-msec=20 "$conv/far.wav" &
far=$!
pids+=("$far")
paplay -d "$QUIETLARK_RIG_NEAR_SINK" --latency-msec=20 "$conv/near.wav" &
near=$!
pids+=("$near")
wait "$far" "$near"
sleep "$tail_s"
kill -INT "$recorder"
wait "$recorder" || true
pids=()
[ -s "$tap" ] || { echo "play-conversation: nothing was recorded" >&2; exit 1; }
