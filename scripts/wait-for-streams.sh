#!/usr/bin/env bash
# Waits until quietlark-headless reports running streams in its log (its
# microphone status line shows a format), for at most SECONDS.
# Usage: scripts/wait-for-streams.sh LOG PID [SECONDS]
set -euo pipefail
log=$1 pid=$2 limit=${3:-20}
for _ in $(seq 1 $((limit * 10))); do
  grep -q '^Mic: .*Hz' "$log" 2>/dev/null && exit 0
  kill -0 "$pid" 2>/dev/null || { echo "quietlark-headless stopped:" >&2; cat "$log" >&2; exit 1; }
  sleep 0.1
done
echo "quietlark-headless did not start its streams within $limit s:" >&2
tail -n 6 "$log" >&2
exit 1
