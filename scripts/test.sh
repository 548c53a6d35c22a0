#!/usr/bin/env bash
# Builds Quietlark and runs every test tier: a warnings-as-errors build with
# all tests (unit, simulated devices, live sound server, window), the unit and
# simulated tests again under ASan/UBSan and under TSan, the Windows syntax
# check of the audio and signal-processing sources, and the format check.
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
bash scripts/with-test-env.sh ctest --test-dir build/werror --output-on-failure -j "$JOBS" --timeout 300

echo "== ASan/UBSan build: unit and simulated-device tests"
configure build/asan -DQUIETLARK_SANITIZE=address,undefined -DQUIETLARK_BUILD_BENCH=OFF -DQUIETLARK_BUILD_UI=OFF
cmake --build build/asan -j "$JOBS"
ctest --test-dir build/asan --output-on-failure -j "$JOBS" -L 'unit|sim' --timeout 300

echo "== TSan build: the threaded tests"
configure build/tsan -DQUIETLARK_SANITIZE=thread -DQUIETLARK_BUILD_BENCH=OFF -DQUIETLARK_BUILD_UI=OFF
cmake --build build/tsan -j "$JOBS"
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build/tsan --output-on-failure -j "$JOBS" -L sim --timeout 300

if [ -x scripts/check-windows.sh ]; then
  echo "== Windows syntax check"
  bash scripts/check-windows.sh
fi
echo "== all tests passed"
