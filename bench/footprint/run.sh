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
#   - the size of the stripped binary;
#   - Selvora idling in the tray: its window closed (which only hides it),
#     and, in a second run, after the About box was opened from the "Sobre"
#     link and closed again: CPU and wake-ups per second over the same idle
#     time. Goal: at most 1.2 wake-ups a second (the one-second counter),
#     whether or not the About box was looked at.
#   bench/footprint/run.sh [idle seconds (60)] [starts (5)]
#
# Everything runs on a private Xvfb with trayer as the tray. Selvora runs
# inside a user namespace of its own (unshare --user --map-root-user: there
# the kernel refuses to set the clock), with SELVORA_CLOCK_SINK (the clock is
# only recorded) and SELVORA_SERVERS pointing at the tests' loopback SNTP
# server (sntp_test_server, answering genuinely).
# Needs: xvfb trayer x11-utils xdotool, util-linux (unshare).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
idle=${1:-60}
starts=${2:-5}

dir=build-footprint
# With the seams (the sink, the loopback server) though without the tests.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSELVORA_TESTS=OFF \
  -DSELVORA_TEST_SEAMS=ON >/dev/null
cmake --build "$dir" -j2 --target Selvora footprint_minimal footprint_probe sntp_test_server \
  >/dev/null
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

# The server's first line is {"port": P, "other_port": Q}; a line for every
# datagram follows.
"$root/$dir/tests/support/sntp_test_server" >"$tmp/server.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/server.log" ] && break; sleep 0.05; done
port=$(sed -n '1s/^{"port": \([0-9]*\),.*/\1/p' "$tmp/server.log")
[ -n "$port" ] || { echo "run.sh: the loopback SNTP server did not start" >&2; exit 1; }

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
# One line per thread of a process: thread id, CPU nanoseconds, context
# switches (voluntary and not).
snapshot() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" 'FNR == NR {cpu = $1; next}
      /^(voluntary|nonvoluntary)_ctxt_switches/ {sw += $2}
      END {print tid, cpu, sw}' "$t/schedstat" "$t/status" 2>/dev/null || true
  done
}
# CPU nanoseconds and context switches from one snapshot to a later one, thread
# by thread: a thread that ended meanwhile (an idle pool thread expiring) takes
# its counts with it rather than making the sum go backwards; a new thread
# counts from zero.
delta() {
  awk 'FNR == NR {c[$1] = $2; s[$1] = $3; next} {cpu += $2 - c[$1]; sw += $3 - s[$1]}
    END {print cpu + 0, sw + 0}' "$1" "$2"
}
cpu_ns() { awk '{s += $2} END {print s}' "$1"; }  # of a snapshot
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
declare -A cpu0 idlecpu sw rss
for p in $min_pid $text_pid $sel_pid; do
  snapshot "$p" >"$tmp/snap0-$p"
  cpu0[$p]=$(cpu_ns "$tmp/snap0-$p")
done
sleep "$idle"
for p in $min_pid $text_pid $sel_pid; do
  snapshot "$p" >"$tmp/snap1-$p"
  read -r "idlecpu[$p]" "sw[$p]" < <(delta "$tmp/snap0-$p" "$tmp/snap1-$p")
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
    -v startcpu="${cpu0[$p]}" -v idlecpu="${idlecpu[$p]}" \
    -v sw="${sw[$p]}" -v idle="$idle" -v size="$(stripped "$4")" 'BEGIN {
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

# In the tray. The main window ("Selvora") is closed as a window manager's
# close button would, which only hides it; the About box ("Sobre - " and the
# title) the same way.
stop "$min_pid"
stop "$text_pid"
about="Sobre - Quorvane - Buscando o futuro"
close_window() {
  "$probe" -t 10 --close "$1" >/dev/null || { echo "run.sh: window '$1' did not close" >&2; exit 1; }
}
tray_row() {  # name pid: idles and prints the figures of that time
  local cpu switches
  sleep 2
  snapshot "$2" >"$tmp/tray0"
  sleep "$idle"
  snapshot "$2" >"$tmp/tray1"
  read -r cpu switches < <(delta "$tmp/tray0" "$tmp/tray1")
  awk -v name="$1" -v rss="$(rss_kb "$2")" -v cpu="$cpu" -v sw="$switches" -v idle="$idle" \
    -v threads="$(wc -l <"$tmp/tray0")/$(wc -l <"$tmp/tray1")" 'BEGIN {
      printf "%-24s %9.1f %9.1f %8.3f %9.2f %9s\n", name, rss / 1024, cpu / 1e6, cpu / 1e7 / idle,
        sw / idle, threads
    }'
}
close_window Selvora
tray_row "window closed" "$sel_pid" >"$tmp/tray"
stop "$sel_pid"

start "Splash,!Splash,Selvora" "${sandbox[@]}" "$selvora"
sel_pid=$started
[ "$(ms_of Selvora)" != timeout ] || { echo "run.sh: the main window did not show" >&2; exit 1; }
sleep 1
main=$(xdotool search --onlyvisible --name '^Selvora$' | head -1)
xdotool mousemove --window "$main" 317 108 click 1  # the "Sobre" link
close_window "$about"
close_window Selvora
tray_row "About box opened, closed" "$sel_pid" >>"$tmp/tray"
sinks=$(wc -l <"$SELVORA_CLOCK_SINK" 2>/dev/null || echo 0)

echo
echo "Selvora in the tray, idle ${idle} s"
printf '%-24s %9s %9s %8s %9s %9s\n' "" "RSS,MB" "idle-CPU" "idle-%" "wakeups/s" threads
printf '%-24s %9s %9s %8s %9s %9s\n' "" "" ms "" "" "from/to"
cat "$tmp/tray"
echo "goal: at most 1.2 wake-ups/s in the tray (the one-second counter), the same after the About box"
echo "clock settings recorded by the sink (never applied): $sinks"
