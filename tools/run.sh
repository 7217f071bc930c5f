#!/usr/bin/env bash
# Builds Selvora and starts it. Setting the clock needs CAP_SYS_TIME (the
# counterpart of the elevation the Windows manifest asks for) in the clock
# helper the program runs for every synchronisation: run as root, or give
# the helper the capability once with
#   sudo setcap cap_sys_time+p build/app/selvora-ajuste
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target Selvora
exec build/app/Selvora "$@"
