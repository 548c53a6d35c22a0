#!/usr/bin/env bash
# Installs everything the build, the tests and the demonstrations need on a
# fresh Debian 12 machine. Safe to run again: quiet when all is there.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  # test and benchmark frameworks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # signal processing and audio files
  libwebrtc-audio-processing-dev libsndfile1-dev libsamplerate0-dev
  # sound server client and the private test server
  libpulse-dev pulseaudio pulseaudio-utils espeak-ng sox gnuplot-nox
  # the bus client that asks RealtimeKit for the worker's real-time priority,
  # and RealtimeKit with its policy service for the tests that prove the
  # grant to an ordinary user on a private system bus
  libdbus-1-dev rtkit polkitd
  # every core busy for the benchmark of a call as an ordinary user
  stress-ng
  # the native PipeWire client and a private PipeWire session for its tests
  libpipewire-0.3-dev pipewire pipewire-bin pipewire-pulse wireplumber
  # where the benchmark's CPU time goes (sampled per process and library)
  linux-perf
  # window toolkit and the headless display for window tests
  libgtk-3-dev libx11-dev xvfb xdotool imagemagick trayer x11-utils
  # the pictures of the message boxes (dialog-error and the like)
  adwaita-icon-theme
  # the headless Wayland compositor for the window tests on Wayland
  weston
  # a private session bus for the status notifier tests
  dbus-daemon
  # the real desktops the tray tests run the program under: XFCE's panel and
  # window manager, openbox beside trayer's XEmbed area, sway with waybar's
  # tray (and grim for its screenshots), GNOME Shell with the AppIndicator
  # extension
  xfce4-panel xfwm4 xfconf openbox sway waybar grim gnome-shell gnome-shell-extension-appindicator
  # checks of the installed desktop entry and AppStream metadata
  desktop-file-utils appstream
  # what a screen reader reads of the window: the accessibility bus, the
  # client library that walks it, and the screen reader itself
  at-spi2-core python3-pyatspi orca
  # the Debian package: its library dependencies and its check
  dpkg-dev lintian
  # syntax check of the platform-neutral sources against the Windows headers
  g++-mingw-w64-x86-64-posix
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
