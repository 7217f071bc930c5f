#!/usr/bin/env bash
# Builds and runs the synchronisation accuracy benchmark:
#
#   bench/accuracy/run.sh [synchronisations per scenario (10)] [pause before setting, ms (1000)]
#
# Prints tables of the error of the value set against the server's clock,
# in microseconds (runs, median |error|, median error, largest |error|):
#
# 1. In a user, network and mount namespace of the benchmark's own
#    (bench/accuracy/compare.py), where the kernel refuses to set the clock:
#    our SNTP exchange (sntp_accuracy) against a loopback server in its own
#    process with no delay, with 100 ms each way, with an 80 ms pause before
#    the lookup, and by a name that the namespace's DNS server
#    (tests/e2e/dns_server.py) answers after 80 ms; then the tests' SNTP
#    server (sntp_test_server, 3600.250 s ahead, kernel arrival times, kept
#    busy by other clients every 10 ms as a real server is) on port 123,
#    asked in turn by our exchange, chronyd -Q, ntpdig and ntpdate -q, each
#    as many times, the peers' printed offsets compared with the known one;
#    and the line "median |error| on loopback <= 100 us and no worse than the
#    best peer: met" (or "not met"), judged on our exchange against that
#    server and the best peer's median (to within half a microsecond, as the
#    peers print whole microseconds).
# 2. When a build folder with the program and its tests is there
#    (SELVORA_PROGRAM_BUILD, by default build), the real program
#    (bench/accuracy/program.py --lookup-ms 80) through its clock sink: by
#    numeric address and by the name looked up in 80 ms.
#
# The peers come from tools/setup-debian.sh (chrony, ntpsec-ntpdig; ntpdate
# only where someone installed ntpsec-ntpdate knowingly, see there); a
# missing one is reported as not installed. Loopback only; the clock is
# never set (a recorder, the peers' query-only modes, or the program's clock
# sink, all inside user namespaces).
set -euo pipefail
cd "$(dirname "$0")/../.."
count=${1:-10}
pause=${2:-1000}
dir=build-bench
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSELVORA_WITH_QT=OFF -DSELVORA_TESTS=OFF
fi
nice cmake --build "$dir" -j2 --target sntp_accuracy sntp_test_server

unshare --user --map-root-user --net --mount /usr/bin/python3 bench/accuracy/compare.py \
  --build "$dir" --count "$count" --pause "$pause" --lookup-ms 80

program_build=${SELVORA_PROGRAM_BUILD:-build}
if [ -x "$program_build/app/Selvora" ] && [ -x "$program_build/tests/e2e/e2e_label_render" ]; then
  echo
  echo "The program in $program_build, the start-up synchronisation and $((count - 1)) more:"
  /usr/bin/python3 bench/accuracy/program.py --binary "$program_build/app/Selvora" \
    --renderer "$program_build/tests/e2e/e2e_label_render" --build-dir "$program_build" \
    --count "$count" --lookup-ms 80
else
  echo "No program in $program_build (SELVORA_PROGRAM_BUILD): the real program was not measured."
fi
