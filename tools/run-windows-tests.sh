#!/usr/bin/env bash
# Cross-builds Selvora for 64-bit Windows with MinGW-w64 and a static Qt
# (Selvora.exe, its tests and its installer) and runs every test under Wine
# through CTest.
#
#   tools/run-windows-tests.sh [build-folder]     (default: build-windows)
#
# Needs what tools/setup-debian.sh installs. Qt for Windows comes from
# tools/build-qt-windows.sh: built on the first run on a machine (30-45
# minutes on two cores), only looked up afterwards. The Wine prefix lives in
# <build-folder>/wineprefix and is made on the first run (about 700 MB).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}
jobs=$(nproc)

for tool in x86_64-w64-mingw32-g++-posix wine wineserver unshare; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

qt=$(bash tools/build-qt-windows.sh | tail -1)
echo "Qt for Windows: $qt"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
  -DQT_CHAINLOAD_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake"
cmake --build "$dir" -j "$jobs"
for f in "$dir/app/Selvora.exe" "$dir"/Selvora-*-setup.exe; do
  [ -f "$f" ] && printf '%s: %s bytes\n' "$f" "$(stat -c %s "$f")"
done

export WINEPREFIX="$PWD/$dir/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX"
# Wine's server and its background processes must be up before CTest starts
# a test: started from inside a test, they would keep CTest's output pipe
# open and CTest would never finish. -p keeps the server for 120 s after its
# last client.
# (A server still lingering from an earlier run is just as good.)
wineserver -p 120 >/dev/null 2>&1 </dev/null || true
unshare --user --map-root-user wine wineboot >/dev/null 2>&1 </dev/null
status=0
# Under Wine a test failed once in about twenty runs without a trace we could
# reproduce; a second attempt keeps the emulator's hiccups out of the result,
# while a failure that repeats still fails.
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2 ||
  status=$?
wineserver -k >/dev/null 2>&1 || true
exit "$status"
