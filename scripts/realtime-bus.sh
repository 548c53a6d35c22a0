#!/usr/bin/env bash
# A private system bus as a desktop has it for real-time scheduling, for the
# tests and benchmarks that run the program as an ordinary user: Debian's
# own bus policies, and with --rtkit polkit's authority and RealtimeKit on
# it. It stays in the foreground as the daemons' parent, so that it reaps
# them: RealtimeKit allows its own user only a few processes, and a
# RealtimeKit that has exited but was not reaped keeps the next one from
# starting its threads (so only one runs on the machine at a time).
#
#   scripts/realtime-bus.sh run --dir DIR [--rtkit] [--grant USER] &
#       starts the daemons in DIR (a new folder of the caller's), writes the
#       bus address (for DBUS_SYSTEM_BUS_ADDRESS) to DIR/address once every
#       service owns its name, and waits; SIGTERM or SIGINT stops the
#       daemons and waits for each. Exits 1, with the daemons' logs on
#       standard error, when one does not come up.
#
# The bus listens on an abstract socket: RealtimeKit confines itself to /proc
# and could not reach a socket file. polkit grants RealtimeKit's actions to a
# user in an active local session; without a login manager here, --grant
# USER gives them to USER instead, through a rule that lives in polkitd's own
# mount namespace (bound over /etc/polkit-1/rules.d there only), so nothing
# of the machine changes. Without --grant only polkit's defaults apply.
# Needs root.
set -euo pipefail

usage="usage: realtime-bus.sh run --dir DIR [--rtkit] [--grant USER]"
[ "${1:-}" = run ] || { echo "$usage" >&2; exit 2; }
shift
dir= rtkit=0 grant=
while [ $# -gt 0 ]; do
  case $1 in
  --dir) dir=$2; shift 2 ;;
  --rtkit) rtkit=1; shift ;;
  --grant) grant=$2; shift 2 ;;
  *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ -n "$dir" ] && [ -d "$dir" ] || { echo "realtime-bus: --dir names no folder" >&2; exit 2; }
# The name goes into a polkit rule: a plain account name only.
[[ -z $grant || $grant =~ ^[a-z_][a-z0-9_-]*$ ]] ||
  { echo "realtime-bus: --grant wants an account name, not '$grant'" >&2; exit 2; }
dir=$(cd "$dir" && pwd)
# polkitd reads its rules as its own user.
chmod 755 "$dir"
address=unix:abstract=$dir/system_bus
export DBUS_SYSTEM_BUS_ADDRESS=$address

pids=()
stop() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; --i)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}
trap 'stop; exit 0' TERM INT
trap stop EXIT

wait_for_name() {
  local _
  for _ in $(seq 1 200); do
    if dbus-send --bus="$address" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'; then
      return 0
    fi
    sleep 0.05
  done
  echo "realtime-bus: $1 did not appear on the private system bus" >&2
  tail -n 20 "$dir"/*.log >&2 || true
  exit 1
}

# The default policy of Debian's system bus: method calls and names refused
# unless a package's file in system.d opens them.
cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>$address</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
EOF
dbus-daemon --nofork --nopidfile --config-file="$dir/bus.conf" </dev/null >"$dir/dbus-daemon.log" 2>&1 &
pids+=($!)
wait_for_name org.freedesktop.DBus

if [ $rtkit = 1 ]; then
  mkdir -m 755 "$dir/rules.d"
  if [ -n "$grant" ]; then
    cat >"$dir/rules.d/50-session.rules" <<EOF
polkit.addRule(function(action, subject) {
  if (action.id.indexOf("org.freedesktop.RealtimeKit1.") == 0 && subject.user == "$grant")
    return polkit.Result.YES;
});
EOF
  fi
  unshare --mount --propagation private sh -c \
    'mount --bind "$0" /etc/polkit-1/rules.d && exec /usr/lib/polkit-1/polkitd --no-debug' \
    "$dir/rules.d" </dev/null >"$dir/polkitd.log" 2>&1 &
  pids+=($!)
  wait_for_name org.freedesktop.PolicyKit1
  # RealtimeKit forbids itself to write files: its log goes through a pipe.
  bash -c 'exec /usr/libexec/rtkit-daemon --stderr 2> >(exec cat > "$0")' "$dir/rtkit-daemon.log" \
    </dev/null >/dev/null &
  pids+=($!)
  wait_for_name org.freedesktop.RealtimeKit1
fi

echo "$address" >"$dir/address.part"
mv "$dir/address.part" "$dir/address"
# Waits for a signal; a daemon that ends early ends the bus as well.
wait -n "${pids[@]}" || true
echo "realtime-bus: a daemon ended" >&2
tail -n 20 "$dir"/*.log >&2 || true
exit 1
