#!/usr/bin/env bash
# Footprint of Selvora beside a minimal Qt Widgets program with one window
# and a tray icon (footprint_minimal), both built the same way (RelWithDebInfo,
# build-footprint); "minimal --text" is that window with a few labels and
# buttons, which shows what text rendering alone costs:
#   - time from exec until the splash screen (Selvora) or the window
#     (minimal) is mapped on the display, best and median of several starts;
#   - after start-up, 60 s of idling (argument 1 changes it): resident memory
#     at the end, CPU time used during it (and up to its start), wake-ups per
#     second (context switches of all threads);
#   - the size of the stripped binary.
#   bench/footprint/run.sh [idle seconds (60)] [starts (5)]
#
# Everything runs on a private Xvfb with trayer as the tray. Selvora runs
# inside a user namespace of its own (unshare --user --map-root-user: there
# the kernel refuses to set the clock), with SELVORA_CLOCK_SINK (the clock is
# only recorded) and SELVORA_SERVERS pointing at a loopback SNTP responder.
# Needs: xvfb trayer x11-utils, python3, util-linux (unshare).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
idle=${1:-60}
starts=${2:-5}

dir=build-footprint
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSELVORA_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j2 --target Selvora footprint_minimal footprint_probe >/dev/null
selvora=$root/$dir/app/Selvora
minimal=$root/$dir/bench/footprint/footprint_minimal
probe=$root/$dir/bench/footprint/footprint_probe

# Never without the namespace: Selvora runs as root here.
if ! unshare --user --map-root-user true 2>/dev/null; then
  echo "run.sh: cannot make a user namespace (unshare --user); Selvora is not started" >&2
  exit 1
fi
sandbox=(unshare --user --map-root-user)

tmp=$(mktemp -d /tmp/selvora-footprint.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A private display.
display=$((200 + $$ % 500))
while [ -e /tmp/.X11-unix/X$display ] || [ -e /tmp/.X$display-lock ]; do display=$((display + 1)); done
Xvfb :$display -screen 0 1024x768x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=:$display
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
trayer --edge bottom --align right --width 10 --height 32 --SetDockType true \
  --transparent false >/dev/null 2>&1 &
pids+=($!)
sleep 1

python3 "$root/bench/footprint/sntp_responder.py" >"$tmp/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port=$(cat "$tmp/port")

mkdir -m 0700 "$tmp/xdg"
export XDG_RUNTIME_DIR=$tmp/xdg TZ=UTC LC_ALL=C.UTF-8
export SELVORA_CLOCK_SINK=$tmp/clock-sink
export SELVORA_SERVERS=127.0.0.1:$port,127.0.0.1:$port
unset QT_QPA_PLATFORM

# Runs the probe; leaves the program's pid in $started and the times of the
# names in $tmp/probe.
start() {
  "$probe" -t 20 "$1" -- "${@:2}" >"$tmp/probe"
  started=$(sed -n 's/^pid //p' "$tmp/probe")
  pids+=("$started")
}
ms_of() { sed -n "s/^$1 //p" "$tmp/probe"; }
stop() {
  kill "$1" 2>/dev/null || true
  while kill -0 "$1" 2>/dev/null; do sleep 0.02; done
}
# CPU nanoseconds and context switches of all threads of a process.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {print s}'; }
switches() {
  cat /proc/"$1"/task/*/status |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s}'
}
rss_kb() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# Start-up times.
: >"$tmp/times-minimal"
: >"$tmp/times-text"
: >"$tmp/times-selvora"
for _ in $(seq "$starts"); do
  start footprint_minimal "$minimal"
  ms_of footprint_minimal >>"$tmp/times-minimal"
  stop "$started"
  start footprint_minimal "$minimal" --text
  ms_of footprint_minimal >>"$tmp/times-text"
  stop "$started"
  start Splash "${sandbox[@]}" "$selvora"
  ms_of Splash >>"$tmp/times-selvora"
  stop "$started"
done

# The idle interval, both programs side by side, once start-up is over
# (the splash screen goes away after the first synchronisation).
start footprint_minimal "$minimal"
min_pid=$started
start footprint_minimal "$minimal" --text
text_pid=$started
start "Splash,!Splash" "${sandbox[@]}" "$selvora"
sel_pid=$started
[ "$(ms_of !Splash)" != timeout ] || echo "warning: the splash screen stayed" >&2
sleep 2
declare -A cpu0 sw0 cpu1 sw1 rss
for p in $min_pid $text_pid $sel_pid; do cpu0[$p]=$(cpu_ns $p); sw0[$p]=$(switches $p); done
sleep "$idle"
for p in $min_pid $text_pid $sel_pid; do
  cpu1[$p]=$(cpu_ns $p)
  sw1[$p]=$(switches $p)
  rss[$p]=$(rss_kb $p)
done
stripped() { strip -o "$tmp/stripped" "$1" && stat -c %s "$tmp/stripped"; }
sinks=$(wc -l <"$SELVORA_CLOCK_SINK" 2>/dev/null || echo 0)

row() {  # name pid times-file binary
  local p=$2
  local best med
  best=$(sort -n "$3" | head -1)
  med=$(median <"$3")
  awk -v name="$1" -v best="$best" -v med="$med" -v rss="${rss[$p]}" \
    -v startcpu="${cpu0[$p]}" -v idlecpu="$((cpu1[$p] - cpu0[$p]))" \
    -v sw="$((sw1[$p] - sw0[$p]))" -v idle="$idle" -v size="$(stripped "$4")" 'BEGIN {
      printf "%-18s %9.1f %9.1f %9.1f %10.0f %9.1f %8.3f %9.2f %10.0f\n", name, best, med,
        rss / 1024, startcpu / 1e6, idlecpu / 1e6, idlecpu / 1e7 / idle, sw / idle, size / 1024
    }'
}
echo "idle ${idle} s after start-up; window times over $starts starts"
printf '%-18s %9s %9s %9s %10s %9s %8s %9s %10s\n' program "shown,ms" "median" "RSS,MB" \
  "start-CPU" "idle-CPU" "idle-%" "wakeups/s" "strip,KB"
printf '%-18s %9s %9s %9s %10s %9s %8s %9s %10s\n' "" best "" "" ms ms "" "" ""
row footprint_minimal "$min_pid" "$tmp/times-minimal" "$minimal"
row "minimal --text" "$text_pid" "$tmp/times-text" "$minimal"
row Selvora "$sel_pid" "$tmp/times-selvora" "$selvora"
awk -v a="${rss[$sel_pid]}" -v b="${rss[$min_pid]}" \
  'BEGIN {printf "Selvora minus minimal: %.1f MB resident (goal: within 5 MB)\n", (a - b) / 1024}'
awk -v a="${rss[$sel_pid]}" -v b="${rss[$text_pid]}" \
  'BEGIN {printf "Selvora minus minimal --text: %.1f MB resident\n", (a - b) / 1024}'
echo "goals: idle CPU below 0.1 %, splash shown within 300 ms"
echo "clock settings recorded by the sink (never applied): $sinks"
