#!/usr/bin/env bash
# Shows the splash screen and the About box on a virtual X display (Xvfb),
# photographs the screen into <build>/artifacts/ and checks on the real window
# system that a click on a cut-away part of the splash screen reaches the window
# beneath while a click on the splash screen itself stays there.
#
#   bash tests/branding/screenshot_forms.sh [build-folder]      (default: build)
#
# Needs xvfb, xdotool, imagemagick (import) and x11-utils; openbox, when
# installed, gives the About box its title bar.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
out=$build/artifacts
display=:${SELVORA_XVFB_DISPLAY:-57}

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j2 --target forms_demo >/dev/null
demo=$build/tests/branding/forms_demo
mkdir -p "$out" "$build/xdg-runtime"
chmod 700 "$build/xdg-runtime"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$PWD/$build/xdg-runtime
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start on $display" >&2; exit 1; }
if command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
fi

# Waits until the demo's log has a line matching $2 (at most 10 s).
wait_for() {
  for _ in $(seq 100); do grep -q "$2" "$1" && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

# Starts the demo with a form, photographs the screen; leaves the demo running.
show() {
  local what=$1
  "$demo" "$what" >"$out/$what.log" 2>&1 &
  demo_pid=$!
  pids+=("$demo_pid")
  wait_for "$out/$what.log" pronto
  import -window root "$out/$what.png"
  echo "saved $out/$what.png"
}

status=0

show splash
read -r x y < <(sed -n 's/^splash em \([0-9-]*\) \([0-9-]*\)$/\1 \2/p' "$out/splash.log")
# (350, 300) is on the panel; (10, 10) is cut away by the mask. In this order,
# because a window manager raises the window beneath once it is clicked.
xdotool mousemove $((x + 350)) $((y + 300)) click 1
wait_for "$out/splash.log" "clique em Splash" || status=1
xdotool mousemove $((x + 10)) $((y + 10)) click 1
wait_for "$out/splash.log" "clique em fundo" || status=1
kill "$demo_pid"

show sobre
kill "$demo_pid"

if [ $status -eq 0 ]; then
  echo "clicks: the cut-away part passes clicks to the window beneath"
else
  echo "clicks: unexpected routing, see $out/splash.log" >&2
fi
exit $status
