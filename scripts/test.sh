#!/usr/bin/env bash
# Builds Quietlark and runs every test tier: a warnings-as-errors build with
# all tests (unit, simulated devices, live sound server, window), a short soak
# of the headless program through device and server faults, the unit and
# simulated tests again under ASan/UBSan and under TSan, a short fuzzing run of
# the saved-selection loader, the Windows syntax check of the audio and
# signal-processing sources, the Debian package with its lintian check, and
# the format check. After the tests it checks that they left no process of
# theirs running (sound servers, Xvfb, trayer, dbus-daemon, the programs under
# test), and ends any it finds.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}
configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

echo "== format check"
bash scripts/check-format.sh

echo "== build (warnings as errors)"
configure build/werror -DQUIETLARK_WERROR=ON
cmake --build build/werror -j "$JOBS"

echo "== tests"
# Every process the tests start inherits this mark, by which the check below
# tells them from those of anybody else on the machine. Should the tests
# fail, whatever they left is ended all the same.
export QUIETLARK_TEST_RUN="$$-$(date +%s%N)"
trap 'bash "$ROOT/scripts/leftover-processes.sh" "$QUIETLARK_TEST_RUN" || true' EXIT
bash scripts/with-test-env.sh ctest --test-dir build/werror --output-on-failure -j "$JOBS" --timeout 300

echo "== soak: the headless program through unplugged microphones and server restarts"
# On PulseAudio and on PipeWire side by side, each on a private sound server
# of its own, like the live tests; about 3 minutes. Each one's output is
# shown whole once both have ended.
soak_pids=()
for server in pulse pipewire; do
  bench/soak.sh --server "$server" --minutes 3 --unplug-every 30 --restart-every 90 \
    --build build/werror --out "build/werror/soak-$server" >"build/werror/soak-$server.txt" 2>&1 &
  soak_pids+=($!)
done
soak_status=()
for pid in "${soak_pids[@]}"; do
  status=0
  wait "$pid" || status=$?
  soak_status+=("$status")
done
for server in pulse pipewire; do
  echo "-- soak on $server"
  cat "build/werror/soak-$server.txt"
done
if [ "${soak_status[0]}" != 0 ] || [ "${soak_status[1]}" != 0 ]; then
  echo "-- soak FAILED (pulse: ${soak_status[0]}, pipewire: ${soak_status[1]})"
  exit 1
fi

echo "== no process of the tests left running"
trap - EXIT
bash scripts/leftover-processes.sh "$QUIETLARK_TEST_RUN"
unset QUIETLARK_TEST_RUN

echo "== ASan/UBSan build: unit, simulated-device and two-thread tests"
configure build/asan -DQUIETLARK_SANITIZE=address,undefined -DQUIETLARK_BUILD_BENCH=OFF -DQUIETLARK_BUILD_UI=OFF
cmake --build build/asan -j "$JOBS" --target quietlark_unit_tests quietlark_sim_tests quietlark_threads_tests
ctest --test-dir build/asan --output-on-failure -j "$JOBS" -L 'unit|sim|threads' --timeout 300

echo "== TSan build: the threaded tests"
configure build/tsan -DQUIETLARK_SANITIZE=thread -DQUIETLARK_BUILD_BENCH=OFF -DQUIETLARK_BUILD_UI=OFF
cmake --build build/tsan -j "$JOBS" --target quietlark_sim_tests quietlark_threads_tests
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build/tsan --output-on-failure -j "$JOBS" -L 'sim|threads' --timeout 300

echo "== fuzzing the saved-selection loader"
cmake -S "$ROOT/tests/fuzz" -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j "$JOBS"
rm -rf build/fuzz/corpus && mkdir -p build/fuzz/corpus
if ! build/fuzz/selection_loader_fuzz -max_total_time=20 -seed=1 -print_final_stats=1 \
  -artifact_prefix=build/fuzz/ build/fuzz/corpus tests/fuzz/corpus/selection \
  >build/fuzz/selection.log 2>&1; then
  cat build/fuzz/selection.log
  exit 1
fi
grep '^stat::' build/fuzz/selection.log

echo "== Debian package: release build, cpack, lintian, its contents and Depends"
# The script's output goes to the log as it comes; its last line names the
# package. (A tee into /dev/stderr would reopen, and so empty, a log file.)
JOBS=$JOBS bash scripts/package.sh | tee build/package-output.txt
deb=$(tail -n1 build/package-output.txt)
bash tests/install/check_package.sh "$deb"

if [ -x scripts/check-windows.sh ]; then
  echo "== Windows syntax check"
  bash scripts/check-windows.sh build/werror
fi
echo "== all tests passed"
