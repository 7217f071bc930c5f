#!/usr/bin/env bash
# Installs what building, running and testing Selvora needs on Debian 12.
# Run as root (or through sudo). Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq \
  cmake ninja-build g++ pkg-config libgtest-dev dpkg-dev \
  qt6-base-dev qt6-base-dev-tools libgl1-mesa-dev \
  fonts-dejavu-core locales libcap2-bin libcap-dev iproute2 \
  xvfb xauth xdotool imagemagick trayer x11-utils openbox \
  chrony python3 clang libclang-rt-14-dev \
  file lintian desktop-file-utils appstream
# Asio without its recommends, which would pull in all of Boost; the
# Windows cross-build (MinGW-w64) and Wine to run its tests, likewise lean.
$SUDO apt-get install -y -qq --no-install-recommends libasio-dev wine64 wine fonts-wine
# The desktops beyond X11 for the end-to-end tests: a headless Wayland
# compositor (sway) with its screenshot and keyboard tools, Qt's Wayland
# platform, a session bus, and D-Bus for Python (the tests'
# StatusNotifierWatcher).
$SUDO apt-get install -y -qq --no-install-recommends sway grim wtype qt6-wayland dbus-daemon \
  python3-dbus python3-gi
# NSIS makes the Windows installer; 7z unpacks it for its test.
$SUDO apt-get install -y -qq g++-mingw-w64-x86-64-posix nsis p7zip-full
# The accuracy benchmark's peer ntpdig beside chrony, run there only in its
# query mode inside a user namespace; the package brings no NTP daemon.
# ntpdate (ntpsec-ntpdate) is not installed here: it adds hooks for
# ifupdown, dhclient and NetworkManager that set the clock whenever an
# interface comes up through them. The benchmark runs it (as ntpdate -q)
# where someone installed it knowingly.
$SUDO apt-get install -y -qq ntpsec-ntpdig

for loc in pt_BR en_US; do
  if ! locale -a 2>/dev/null | grep -qi "^${loc}\.utf-\?8$"; then
    $SUDO localedef -i "$loc" -f UTF-8 "$loc.UTF-8"
  fi
done
