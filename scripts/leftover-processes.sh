#!/usr/bin/env bash
# Finds the processes that a test run left behind: every process whose
# environment carries the run's mark (QUIETLARK_TEST_RUN=ID, which
# scripts/test.sh exports before the tests and which every process they
# start inherits: sound servers, Xvfb, trayer, dbus-daemon, the programs
# under test). Other runs on the same machine carry other marks and are left
# alone. Lists what it finds with its command line, ends it (a paused
# process is resumed first, so that it can end), and exits 1; exits 0 when
# nothing is left.
#
#   scripts/leftover-processes.sh ID
set -euo pipefail

run_id=${1:?usage: leftover-processes.sh RUN-ID}
mark="QUIETLARK_TEST_RUN=$run_id"

# Reads /proc with shell builtins only, so that no helper process of this
# script (which carries the mark itself) is mistaken for a leftover.
marked_pids() {
  local entry pid var
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [ "$pid" = "$$" ] && continue
    [ "$pid" = "${BASHPID:-$$}" ] && continue
    # Kernel threads, other users' processes and those that just ended
    # cannot be read; none of them is the run's.
    {
      while IFS= read -r -d '' var; do
        if [ "$var" = "$mark" ]; then
          echo "$pid"
          break
        fi
      done <"$entry/environ"
    } 2>/dev/null || true
  done
}

command_line() {
  local arg line=
  { while IFS= read -r -d '' arg; do line+="$arg "; done <"/proc/$1/cmdline"; } 2>/dev/null || true
  echo "${line% }"
}

mapfile -t pids < <(marked_pids)
[ ${#pids[@]} -eq 0 ] && exit 0

echo "leftover-processes: the test run left these processes running:" >&2
for pid in "${pids[@]}"; do
  echo "  $pid $(command_line "$pid")" >&2
done
for pid in "${pids[@]}"; do
  kill -CONT "$pid" 2>/dev/null || true
  kill -TERM "$pid" 2>/dev/null || true
done
for _ in $(seq 1 20); do
  alive=0
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
  [ $alive = 0 ] && break
  sleep 0.1
done
for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
echo "leftover-processes: ended them" >&2
exit 1
