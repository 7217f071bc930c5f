#!/usr/bin/env bash
# How close to the server's clock the Windows program, under Wine, sets the
# clock (bench/accuracy/program.py --wine): its clock sink against the
# loopback server over a number of synchronisations, a table in microseconds
# (the sink's value; SetLocalTime itself takes whole milliseconds). Never
# sets the clock:
# program.py runs every Wine process inside unshare --user --map-root-user
# (tests/e2e/wine.py), where the kernel refuses, and the program with
# SELVORA_CLOCK_SINK.
#
#   bench/accuracy/wine.sh [build-folder (build-windows)] [synchronisations (10)]
#
# The folder is a configured Windows cross build with Qt (see
# cmake/toolchain-mingw64.cmake).
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build-windows}
count=${2:-10}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  echo "$dir is not configured: configure the Windows cross build with Qt there first" >&2
  exit 1
fi
nice cmake --build "$dir" -j2 --target Selvora e2e_label_render e2e_host_server
exec /usr/bin/python3 bench/accuracy/program.py --wine --count "$count" \
  --binary "$dir/app/Selvora.exe" --renderer "$dir/tests/e2e/e2e_label_render.exe" \
  --build-dir "$dir" --sntp-server "$dir/tests/e2e/host/tests/support/sntp_test_server"
