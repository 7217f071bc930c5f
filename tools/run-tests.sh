#!/usr/bin/env bash
# Builds Selvora twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds; then
# cross-builds the whole program for Windows (with a static Qt built on the
# first run, 30-45 minutes) and its installer and runs their tests under
# Wine, and runs each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run build
run build-sanitize -DSELVORA_SANITIZE=ON
# Selvora.exe and its installer, their tests under Wine, each Windows
# program inside a user namespace of its own (see run-windows-tests.sh).
bash tools/run-windows-tests.sh build-windows
# Each fuzz target for a short while (clang, libFuzzer).
bash fuzz/run.sh 20
