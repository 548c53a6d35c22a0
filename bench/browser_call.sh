#!/usr/bin/env bash
# One call recorded by a browser on a running --tap rig, for the browser
# peer rows of bench/peer_bench.sh: the call page (bench/browser/page.html,
# served on 127.0.0.1) records the input labelled LEFT with no processing and
# the input labelled RIGHT with the browser's echo canceller and noise
# suppression on or off (gain control off), as the left and right channels
# of one recording on the page's audio clock, and plays the far end itself
# on the default output (the rig's "Speakers") while the rig plays the near
# end into the microphone once the far end plays. The recording is written
# to TAP.wav in the shape of the rig's tap (microphone left, output right).
#
# The browser runs as an ordinary user, as users run it: as root this script
# makes a throwaway user for the call and lets it reach the rig's sockets
# (the rig's folders are the bench's own), and takes both away afterwards.
# Chromium runs headless with the fake permission prompt, Firefox ESR
# headless in a fresh profile whose user.js lets the page use the
# microphone. Neither browser is installed by the test set-up:
# bench/install-browsers.sh installs them.
#
# Usage: bench/browser_call.sh --browser chromium|firefox --left LABEL --right LABEL
#                              --processing on|off --signals DIR --tap TAP.wav --log FILE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
browser=
left=
right=
processing=
signals=
tap=
log=
while [ $# -gt 0 ]; do
  case $1 in
  --browser) browser=$2; shift 2 ;;
  --left) left=$2; shift 2 ;;
  --right) right=$2; shift 2 ;;
  --processing) processing=$2; shift 2 ;;
  --signals) signals=$2; shift 2 ;;
  --tap) tap=$2; shift 2 ;;
  --log) log=$2; shift 2 ;;
  *) echo "browser_call: unknown option $1" >&2; exit 2 ;;
  esac
done
case $browser in
chromium) program=chromium ;;
firefox) program=firefox-esr ;;
*) echo "browser_call: --browser is chromium or firefox, not '$browser'" >&2; exit 2 ;;
esac
[ "$processing" = on ] || [ "$processing" = off ] ||
  { echo "browser_call: --processing is on or off" >&2; exit 2; }
[ -n "$left" ] && [ -n "$right" ] && [ -f "$signals/far.wav" ] && [ -f "$signals/near.wav" ] &&
  [ -n "$tap" ] && [ -n "$log" ] || { echo "browser_call: missing arguments" >&2; exit 2; }
command -v "$program" >/dev/null ||
  { echo "browser_call: $program is not installed (bench/install-browsers.sh)" >&2; exit 1; }
[ -n "${PULSE_SERVER:-}" ] && [ -n "${QUIETLARK_RIG_NEAR_SINK:-}" ] && [ -n "${QUIETLARK_RIG_DIR:-}" ] ||
  { echo "browser_call: run inside a rig (eval \"\$(scripts/audio-rig.sh start --tap)\")" >&2; exit 1; }
socket=${PULSE_SERVER#unix:}

work=$(mktemp -d /tmp/quietlark-browser.XXXXXX)
user=
made_user=0
opened=()
server_pid=
browser_pid=
near_pid=
cleanup() {
  local dir
  [ -z "$near_pid" ] || kill "$near_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  if [ -n "$browser_pid" ]; then
    kill -TERM -- "-$browser_pid" 2>/dev/null || true
    sleep 1
    kill -KILL -- "-$browser_pid" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  for dir in "${opened[@]}"; do chmod o-x "$dir" 2>/dev/null || true; done
  [ $made_user = 0 ] || userdel -r "$user" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

run_as=()
if [ "$(id -u)" = 0 ]; then
  user=qlbench$$
  useradd --system --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin "$user"
  made_user=1
  mkdir -p "$work/home" "$work/run"
  chown "$user:" "$work/home" "$work/run"
  chmod 0700 "$work/run"
  chmod 0711 "$work"
  # The rig's folders down to its socket, which is open to every client.
  dir=$(dirname "$socket")
  while [ "$dir" != / ] && [ "$dir" != /tmp ]; do
    if [ "$(stat -c %u "$dir")" = 0 ] && [ "$(( 0$(stat -c %a "$dir") & 1 ))" = 0 ]; then
      chmod o+x "$dir"
      opened+=("$dir")
    fi
    dir=$(dirname "$dir")
  done
  run_as=(runuser -u "$user" --)
else
  mkdir -p "$work/home" "$work/run"
  chmod 0700 "$work/run"
fi
profile=$work/home/profile
"${run_as[@]}" mkdir -p "$profile"

/usr/bin/python3 "$here/browser/serve.py" "$here/browser" "$signals/far.wav" "$work/tap.wav" \
  "$work/state" "$log" "$work/port" &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { echo "browser_call: the page server did not start" >&2; exit 1; }
port=$(cat "$work/port")
enc() { /usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$1"; }
url="http://127.0.0.1:$port/page.html?left=$(enc "$left")&right=$(enc "$right")&processing=$processing"

env_args=(env -i HOME="$work/home" XDG_RUNTIME_DIR="$work/run" PATH=/usr/bin:/bin
  PULSE_SERVER="$PULSE_SERVER" LANG=C.UTF-8)
case $browser in
chromium)
  flags=(--headless=new --use-fake-ui-for-media-stream --autoplay-policy=no-user-gesture-required
    --no-first-run --no-default-browser-check --disable-gpu --user-data-dir="$profile/chromium")
  [ ${#run_as[@]} -gt 0 ] || [ "$(id -u)" != 0 ] || flags+=(--no-sandbox)
  setsid "${run_as[@]}" "${env_args[@]}" chromium "${flags[@]}" "$url" >"$work/browser.log" 2>&1 &
  ;;
firefox)
  "${run_as[@]}" sh -c 'cat >"$1/user.js"' sh "$profile" <<'PREFS'
user_pref("media.navigator.permission.disabled", true);
user_pref("media.navigator.streams.fake", false);
user_pref("media.autoplay.default", 0);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.enabled", false);
PREFS
  setsid "${run_as[@]}" "${env_args[@]}" MOZ_HEADLESS=1 firefox-esr --headless --no-remote \
    --profile "$profile" "$url" >"$work/browser.log" 2>&1 &
  ;;
esac
browser_pid=$!

# The near end starts once the page plays the far end: both files hold the
# whole call's time line.
far_s=$(soxi -D "$signals/far.wav")
deadline=$(( $(date +%s) + 30 ))
while [ ! -s "$work/state" ]; do
  if [ "$(date +%s)" -gt "$deadline" ] || ! kill -0 "$server_pid" 2>/dev/null; then
    echo "browser_call: the page never played the far end; its log:" >&2
    cat "$log" >&2 || true
    tail -n 20 "$work/browser.log" >&2 || true
    exit 1
  fi
  sleep 0.02
done
paplay -d "$QUIETLARK_RIG_NEAR_SINK" --latency-msec=20 "$signals/near.wav" &
near_pid=$!
wait "$near_pid" || true
near_pid=
deadline=$(( $(date +%s) + ${far_s%.*} + 30 ))
while kill -0 "$server_pid" 2>/dev/null; do
  if [ "$(date +%s)" -gt "$deadline" ]; then
    echo "browser_call: the page did not hand back its recording; its log:" >&2
    cat "$log" >&2 || true
    exit 1
  fi
  sleep 0.2
done
status=0
wait "$server_pid" || status=$?
server_pid=
tail -n 20 "$work/browser.log" >"$log.browser" 2>/dev/null || true
if [ $status != 0 ] || [ ! -s "$work/tap.wav" ]; then
  echo "browser_call: the page failed; its log:" >&2
  cat "$log" >&2 || true
  exit 1
fi
mv "$work/tap.wav" "$tap"
