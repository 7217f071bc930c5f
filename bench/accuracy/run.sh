#!/usr/bin/env bash
# Builds and runs the synchronisation accuracy benchmark:
#
#   bench/accuracy/run.sh [synchronisations per scenario (10)] [pause before setting, ms (1000)]
#
# sntp_accuracy runs in a network namespace of its own, with a DNS server on
# its loopback interface that answers after 80 ms (tests/e2e/dns_server.py),
# so that one scenario looks a name up through the system's resolver as an
# uncached lookup of a real server's name goes. Then, when a build folder
# with the program and its tests is there (SELVORA_PROGRAM_BUILD, by default
# build), the real program (bench/accuracy/program.py --lookup-ms 80): the
# numeric address against the name looked up in 80 ms.
# Loopback only; the clock is never set (a recorder, or the program's clock
# sink inside a user namespace, takes the values).
set -euo pipefail
cd "$(dirname "$0")/../.."
count=${1:-10}
pause=${2:-1000}
dir=build-bench
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSELVORA_WITH_QT=OFF -DSELVORA_TESTS=OFF
fi
nice cmake --build "$dir" -j2 --target sntp_accuracy

name=time.selvora.test
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:1\n' >"$tmp/resolv.conf"
# In the namespace: $1 resolv.conf, $2 the DNS server, $3 its output, then
# the command.
in_namespace='
set -e
ip link set lo up
mount --bind "$1" /etc/resolv.conf
/usr/bin/python3 "$2" --delay 80 '"$name"'=127.0.0.1 >"$3" </dev/null &
dns=$!
for _ in $(seq 100); do [ -s "$3" ] && break; sleep 0.05; done
shift 3
"$@"
kill "$dns"
'
unshare --user --map-root-user --net --mount sh -c "$in_namespace" sh "$tmp/resolv.conf" \
  tests/e2e/dns_server.py "$tmp/dns.out" "$dir/bench/accuracy/sntp_accuracy" \
  "$count" "$pause" "$name"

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
