#!/usr/bin/env bash
# The browser as a peer: every row of the browser table of docs/benchmarks.md
# in one command, on both sound servers. Runs bench/peer_bench.sh --browsers
# on PipeWire (the browser's canceller alone, Quietlark's own microphone
# recorded by Chromium and Firefox ESR with their processing off, and with
# Chromium's canceller on) and on PulseAudio (the same through the cable),
# in the rooms and calls given, with no pass-through baseline (the browser
# rows measure their delay from the browser's own plain recording of the
# microphone). Needs the browsers: bench/install-browsers.sh. Writes each
# server's results under OUT/SERVER (see peer_bench.sh) and OUT/browser.png:
# per server, the output's level per 100 ms in the first call of the first
# room from the near end's first words to the far end's last, beside the
# plain microphone the browser recorded, so that what was cut while both
# talked shows.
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

# The plot, one panel per server; each call's time from its near end's
# first words (the page and the rig start each call apart by a little).
shifted() {  # LEVELS: time, microphone and output level from the near end's first words
  awk '!/^#/ { t[++n] = $1; b[n] = $2; a[n] = $3; if (!z && $6 == 1) z = $1 }
    END { for (i = 1; i <= n; ++i) printf "%.2f\t%s\t%s\n", t[i] - z, b[i], a[i] }' "$1"
}
room=${delays%% *}
{
  echo 'set terminal pngcairo size 1200,900 font ",10"'
  echo "set output \"$out/browser.png\""
  echo "set multiplot layout $(wc -w <<<"$servers"),1 title \"Output level per 100 ms from the near end's first words, first call, room $room ms\""
  echo 'set yrange [-125:0]; set xrange [-1:13]; set grid; set key outside right; set ylabel "dBFS"'
  echo 'set xlabel "s after the near end begins (alone for 5 s, then both talk for 5 s)"'
  for server in $servers; do
    dir=$out/$server
    echo "set title \"$server\""
    plot="plot"
    sep=""
    while read -r name; do
      levels=$dir/$name-$room/call-1/levels.tsv
      [ -f "$levels" ] || continue
      shifted "$levels" >"$dir/$name-$room/call-1/plot.tsv"
      if [ -z "$sep" ]; then
        plot="$plot \"$dir/$name-$room/call-1/plot.tsv\" using 1:2 with lines lc rgb \"gray\" title \"microphone\""
        sep=","
      fi
      plot="$plot, \"$dir/$name-$room/call-1/plot.tsv\" using 1:3 with lines title \"$name\""
    done < <(awk -F'\t' '!/^#/ && !seen[$1]++ { print $1 }' "$dir/results.tsv")
    [ -n "$sep" ] && echo "$plot"
  done
  echo 'unset multiplot'
} | gnuplot
echo "plot in $out/browser.png"
