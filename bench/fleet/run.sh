#!/usr/bin/env bash
# Builds and runs the fleet simulation: the queries a second each built-in
# server receives from 10^6 copies over one day, without and with the delay
# before the date-change synchronisation. The longest delay is the program's
# own (kLongestDateChangeDelay in app/ufrmPrincipal.cpp) unless --delay is
# given; other arguments go to the program (--copies, --seed, --always-on,
# --sweep N,N,... --seeds K). Nothing here touches a network or a clock.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build-bench
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSELVORA_WITH_QT=OFF -DSELVORA_TESTS=OFF
fi
nice cmake --build "$dir" -j2 --target fleet_sim
delay=$(sed -n 's/.*kLongestDateChangeDelay{\([0-9]*\)}.*/\1/p' app/ufrmPrincipal.cpp)
nice "$dir/bench/fleet/fleet_sim" --delay "${delay:?kLongestDateChangeDelay not found}" "$@"
