#!/usr/bin/env bash
# Builds and runs the synchronisation accuracy benchmark. Arguments go to the
# program: [synchronisations per scenario (10)] [pause before setting, ms (1000)].
# Loopback only; the clock is never set (a recorder takes the values).
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build-bench
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSELVORA_WITH_QT=OFF -DSELVORA_TESTS=OFF
fi
cmake --build "$dir" -j2 --target sntp_accuracy
"$dir/bench/accuracy/sntp_accuracy" "$@"
