#!/usr/bin/env bash
# The browser as a peer: every row of the browser table of docs/benchmarks.md
# in one command, on both sound servers. Runs bench/peer_bench.sh --browsers
# on PipeWire (the browser's canceller alone, Quietlark's own microphone
# recorded by Chromium and Firefox ESR with their processing off, and with
# Chromium's canceller on) and on PulseAudio (the same through the cable),
# in the rooms and calls given, with no pass-through baseline (the browser
# rows measure their delay from the browser's own plain recording of the
# microphone). Needs the browsers: bench/install-browsers.sh.
# Usage: bench/browser_peer.sh [--server pulse|pipewire|both] [--build DIR] [--out DIR]
#                              [--delays "30 150"] [--calls N] [--cancellers "..."]
set -euo pipefail
cd "$(dirname "$0")/.."
servers="pipewire pulse"
out=out/browser-peer-$(date +%Y%m%d-%H%M%S)
args=()
delays="30 150"
calls=2
while [ $# -gt 0 ]; do
  case $1 in
  --server)
    case $2 in
    both) servers="pipewire pulse" ;;
    pulse | pipewire) servers=$2 ;;
    *) echo "browser_peer: --server is pulse, pipewire or both, not '$2'" >&2; exit 2 ;;
    esac
    shift 2
    ;;
  --out) out=$2; shift 2 ;;
  --delays) delays=$2; shift 2 ;;
  --calls) calls=$2; shift 2 ;;
  --build | --cancellers) args+=("$1" "$2"); shift 2 ;;
  *) echo "browser_peer: unknown option $1" >&2; exit 2 ;;
  esac
done
for server in $servers; do
  bench/peer_bench.sh --server "$server" --browsers --baseline-calls 0 --calls "$calls" \
    --delays "$delays" --out "$out/$server" "${args[@]}"
done
