#!/usr/bin/env bash
# Writes a short call as two 48 kHz mono WAV files of equal length, spoken
# by espeak-ng: far.wav (the other side, played by the loudspeaker) and
# near.wav (the person at the microphone). Timeline:
#   far end alone (the canceller converges), near end alone, both talking,
#   far end alone again (steady state).
# Usage: scripts/make-conversation.sh DIR
set -euo pipefail
dir=${1:?usage: make-conversation.sh DIR}
mkdir -p "$dir"
for tool in espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "make-conversation: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
work=$(mktemp -d "$dir/.parts.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Peak level of each utterance; the far end's echo and the near-end talker
# reach the microphone at about the same level.
level_db=-6

say() {  # name voice pitch text
  espeak-ng -v "$2" -p "$3" -w "$work/$1.raw.wav" "$4"
  sox "$work/$1.raw.wav" -r 48000 -c 1 -b 32 -e floating-point "$work/$1.wav" norm "$level_db"
}

# slot NAME SECONDS [UTTERANCE]: UTTERANCE after a short pause, cut or
# padded with silence to exactly SECONDS; silence when no utterance.
slot() {
  if [ $# -ge 3 ]; then
    sox -V1 "$work/$3.wav" "$work/$1.wav" pad 0.5 60 trim 0 "$2"
  else
    sox -n -r 48000 -c 1 -b 32 -e floating-point "$work/$1.wav" trim 0 "$2"
  fi
}

say far1 en 50 "Good morning everyone. Thanks for joining the call today. I would like to go over the plan for the next release, and then we can talk about the open questions from last week."
say far2 en 50 "The first item is the installer, which still needs testing on older machines."
say far3 en 50 "Let me share the numbers from the last test run. Most of the checks passed on the first try, two of them needed a second look, and one is still open. I will send the details after the call, so please read them before Thursday."
say near1 en+f3 70 "Sure, that sounds good. I have two questions about the schedule."
say near2 en+f3 70 "Wait, which machines do you mean exactly?"

# far alone | near alone | both | far alone
slot fa 10.5 far1
slot fb 5
slot fc 5 far2
slot fd 12 far3
slot na 10.5
slot nb 5 near1
slot nc 5 near2
slot nd 12

sox "$work/fa.wav" "$work/fb.wav" "$work/fc.wav" "$work/fd.wav" "$dir/far.wav"
sox "$work/na.wav" "$work/nb.wav" "$work/nc.wav" "$work/nd.wav" "$dir/near.wav"
