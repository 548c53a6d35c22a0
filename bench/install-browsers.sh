#!/usr/bin/env bash
# Installs the browsers the browser peer benchmark (bench/browser_peer.sh)
# drives as clients of the rig's sound server: Debian's Chromium and Firefox
# ESR. Only the benchmark needs them; the test run and scripts/install-deps.sh
# never install them. Waits while another apt holds the lock.
# Usage: bench/install-browsers.sh   (as root)
set -euo pipefail
packages=(chromium firefox-esr)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} = 0 ] && { echo "install-browsers: ${packages[*]} already installed"; exit 0; }
[ "$(id -u)" = 0 ] || { echo "install-browsers: run as root to install ${missing[*]}" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
for attempt in $(seq 1 60); do
  if apt-get -o DPkg::Lock::Timeout=60 install -y --no-install-recommends "${missing[@]}"; then
    exit 0
  fi
  echo "install-browsers: apt failed (attempt $attempt); trying again in 30 s" >&2
  sleep 30
done
exit 1
