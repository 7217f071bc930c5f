#!/usr/bin/env bash
# Builds a static Qt for 64-bit Windows (Core, Gui, Widgets, Network) from
# Debian's own qt6-base source, with the MinGW-w64 POSIX-threads compilers,
# and installs it into a prefix outside the repository:
#
#   prefix=$(tools/build-qt-windows.sh | tail -1)
#
# The prefix is /opt/selvora-qt-windows/<Qt version>-<first 12 hex digits of
# this script's SHA-256>, so an edited script builds afresh beside the old
# one (remove old prefixes by hand). A prefix that holds a finished install
# (<prefix>/.complete, written last) is only printed. Progress and tool output
# go to stderr; stdout carries the build time and, on its last line, the
# prefix. Run as root on Debian 12 (tools/setup-debian.sh installs what it
# needs); the first run takes 30-45 minutes on two cores and leaves about
# 125 MB in the prefix. The source and build (several GB) go to
# /var/tmp/selvora-qt-windows-build, which is kept after a failure (a rerun
# resumes) and removed after a successful install.
#
# Environment: SELVORA_QT_WINDOWS_ROOT (default /opt/selvora-qt-windows),
# SELVORA_QT_WINDOWS_WORK (default /var/tmp/selvora-qt-windows-build),
# SELVORA_QT_WINDOWS_JOBS (default nproc), SELVORA_QT_WINDOWS_NICE (default 10).
#
# Fetching the source leaves the machine's apt alone: a deb-src entry for the
# same archive the machine uses is written into a folder of this script's own,
# and apt-get reads its lists and cache from there.
#
# Building a project against the prefix (Qt's host tools come from the
# machine's qt6-base-dev-tools, which must stay at the same Qt version):
#
#   <prefix>/bin/qt-cmake -S . -B build-win-qt -G Ninja -DCMAKE_BUILD_TYPE=Release
#
# which uses the prefix's own MinGW toolchain file
# (<prefix>/share/selvora/toolchain-mingw64-posix.cmake, links -static), or,
# to use the repository's toolchain (which also runs tests under Wine):
#
#   cmake -S . -B build-win-qt -G Ninja -DCMAKE_BUILD_TYPE=Release \
#     -DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/Qt6/qt.toolchain.cmake \
#     -DQT_CHAINLOAD_TOOLCHAIN_FILE=<repo>/cmake/toolchain-mingw64.cmake
#
# cmake/toolchain-mingw64.cmake alone with -DCMAKE_PREFIX_PATH=<prefix> does
# not find Qt6: CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY re-roots the prefix
# under /usr/x86_64-w64-mingw32; the prefix must be in CMAKE_FIND_ROOT_PATH,
# which qt.toolchain.cmake adds after chain-loading the other toolchain.
set -euo pipefail

me="build-qt-windows.sh"
log() { printf '%s: %s\n' "$me" "$*" >&2; }
die() { printf '%s: error: %s\n' "$me" "$*" >&2; exit 1; }

script=$(readlink -f "${BASH_SOURCE[0]}")
script_hash=$(sha256sum "$script" | cut -c1-12)
root=${SELVORA_QT_WINDOWS_ROOT:-/opt/selvora-qt-windows}
work_root=${SELVORA_QT_WINDOWS_WORK:-/var/tmp/selvora-qt-windows-build}
jobs=${SELVORA_QT_WINDOWS_JOBS:-$(nproc)}
niceness=${SELVORA_QT_WINDOWS_NICE:-10}
triplet=x86_64-w64-mingw32
host_cmake_dir=/usr/lib/x86_64-linux-gnu/cmake

# The Windows Qt must be the same version as the host's tools (moc, rcc, uic).
host_tools_pkg=qt6-base-dev-tools
src_pkg_version=$(dpkg-query -W -f='${source:Version}' "$host_tools_pkg" 2>/dev/null) ||
  die "$host_tools_pkg is not installed (run tools/setup-debian.sh)"
src_pkg=$(dpkg-query -W -f='${source:Package}' "$host_tools_pkg")
qt_version=${src_pkg_version#*:}     # no epoch
qt_version=${qt_version%%[+~-]*}     # no +dfsg, no Debian revision: 6.4.2
[[ $qt_version =~ ^6\.[0-9]+\.[0-9]+$ ]] ||
  die "cannot tell the Qt version from $host_tools_pkg $src_pkg_version"

key="$qt_version-$script_hash"
prefix="$root/$key"
stamp="$prefix/.complete"

if [ -f "$stamp" ]; then
  log "Qt $qt_version for Windows is already installed"
  printf '%s\n' "$prefix"
  exit 0
fi

# --- What the build needs -----------------------------------------------------
missing=()
for tool in apt-get dpkg-source cmake ninja flock sha256sum \
  "$triplet-gcc-posix" "$triplet-g++-posix" "$triplet-windres"; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] ||
  die "missing programs: ${missing[*]} (packages: dpkg-dev cmake ninja-build g++-mingw-w64-x86-64-posix; see tools/setup-debian.sh)"
[ -f "$host_cmake_dir/Qt6CoreTools/Qt6CoreToolsConfig.cmake" ] ||
  die "no host Qt tools in $host_cmake_dir (package $host_tools_pkg)"

if ! mkdir -p "$root" "$work_root" 2>/dev/null || [ ! -w "$root" ] || [ ! -w "$work_root" ]; then
  die "cannot write to $root and $work_root (run as root, or set SELVORA_QT_WINDOWS_ROOT and SELVORA_QT_WINDOWS_WORK)"
fi

work="$work_root/$key"
mkdir -p "$work"
# One build per key at a time; a second run waits for the first, then finds
# its stamp.
exec 9>"$work_root/.lock-$key"
if ! flock -n 9; then
  log "another run is building $key; waiting for it"
  flock 9
fi
if [ -f "$stamp" ]; then
  printf '%s\n' "$prefix"
  exit 0
fi

on_error() {
  log "failed (exit $1) at line $2; the work folder $work is kept and a rerun resumes"
  exit "$1"
}
trap 'on_error $? $LINENO' ERR

start=$SECONDS

# An unfinished install from an interrupted run: start the prefix again.
if [ -e "$prefix" ]; then
  log "removing the unfinished install in $prefix"
  rm -rf -- "${root:?}/${key:?}"
fi

# --- Source -------------------------------------------------------------------
src="$work/src"
if [ ! -f "$src/.unpacked" ]; then
  apt_dir="$work/apt"
  rm -rf -- "$apt_dir" "$src" "$work/src.partial"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" \
    "$apt_dir/cache/archives/partial" "$apt_dir/download"

  # A deb-src entry for each deb entry of the machine's archive.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    awk '
      function flush() {
        if (is_deb && enabled && n > 0) {
          print "Types: deb-src"
          for (i = 1; i <= n; i++) print kept[i]
          print ""
        }
        n = 0; is_deb = 0; enabled = 1; keep_cont = 0
      }
      BEGIN { enabled = 1 }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      /^[ \t]/ { if (keep_cont) kept[++n] = $0; next }   # continued field
      {
        field = tolower($0); sub(/:.*/, "", field); keep_cont = 0
        if (field == "types") { if ($0 ~ /[: \t]deb([ \t]|$)/) is_deb = 1 }
        else if (field == "enabled") { if (tolower($2) == "no") enabled = 0 }
        else if (field == "uris" || field == "suites" || field == "components" ||
                 field == "signed-by") { kept[++n] = $0; keep_cont = 1 }
      }
      END { flush() }
    ' /etc/apt/sources.list.d/debian.sources >"$apt_dir/sources.list.d/qt-source.sources"
  elif [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' /etc/apt/sources.list \
      >"$apt_dir/sources.list.d/qt-source.list"
  fi
  entries=$(cat "$apt_dir"/sources.list.d/* 2>/dev/null || true)
  [ -n "$entries" ] ||
    die "found no Debian archive in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list"
  log "deb-src entries used:"
  printf '%s\n' "$entries" | sed 's/^/    /' >&2

  apt_opts=(
    -o Dir::Etc::sourcelist=/dev/null
    -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
  )
  log "reading the archive's source lists"
  apt-get "${apt_opts[@]}" --error-on=any update >&2 ||
    die "apt-get update of the deb-src entries failed"

  # The host tools' own source version, or else the newest of the same Qt.
  versions=$(apt-cache "${apt_opts[@]}" showsrc "$src_pkg" 2>/dev/null | sed -n 's/^Version: //p')
  want=""
  if printf '%s\n' "$versions" | grep -Fx -- "$src_pkg_version" >/dev/null; then
    want=$src_pkg_version
  else
    for v in $versions; do
      upstream=${v#*:}; upstream=${upstream%%[+~-]*}
      [ "$upstream" = "$qt_version" ] || continue
      if [ -z "$want" ] || dpkg --compare-versions "$v" gt "$want"; then want=$v; fi
    done
    [ -n "$want" ] || die "the archive has no source of $src_pkg for Qt $qt_version"
    log "$src_pkg $src_pkg_version is gone from the archive; using $want"
  fi

  log "downloading $src_pkg $want"
  # apt downloads as its own user (_apt) when it may write the folder.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$apt_dir/download"; fi
  (cd "$apt_dir/download" &&
    apt-get "${apt_opts[@]}" source --download-only "$src_pkg=$want" >&2) ||
    die "apt-get source $src_pkg=$want failed"
  dsc=$(find "$apt_dir/download" -maxdepth 1 -name "${src_pkg}_*.dsc" | head -n 1)
  [ -n "$dsc" ] || die "apt-get source left no .dsc in $apt_dir/download"

  log "unpacking $(basename "$dsc") (with Debian's patches)"
  dpkg-source -x "$dsc" "$work/src.partial" >&2 || die "dpkg-source -x $dsc failed"
  [ -f "$work/src.partial/CMakeLists.txt" ] || die "$dsc did not unpack into a Qt source tree"
  printf '%s\n' "$want" >"$work/src.partial/.unpacked"
  mv "$work/src.partial" "$src"
  rm -rf -- "$apt_dir"
fi
src_version=$(cat "$src/.unpacked")

# --- Toolchain ----------------------------------------------------------------
# Kept in the prefix: the installed qt.toolchain.cmake (and so qt-cmake)
# chain-loads the toolchain file Qt was configured with.
toolchain="$prefix/share/selvora/toolchain-mingw64-posix.cmake"
mkdir -p "$(dirname "$toolchain")"
cat >"$toolchain" <<EOF
# 64-bit Windows with Debian's MinGW-w64, POSIX-threads flavour. Written by
# tools/build-qt-windows.sh; Qt $qt_version in this prefix was built with it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $triplet-gcc-posix)
set(CMAKE_CXX_COMPILER $triplet-g++-posix)
set(CMAKE_RC_COMPILER $triplet-windres)
# Headers and libraries from the MinGW tree only, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/$triplet)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Self-contained programs: the C++ run-time, libgcc and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
EOF

# --- Configure, build, install ------------------------------------------------
build="$work/build"
if [ ! -f "$build/build.ninja" ]; then
  rm -rf -- "$build"
  log "configuring Qt $qt_version ($src_version) for Windows into $prefix"
  nice -n "$niceness" cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR="$host_cmake_dir" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_BUILD_TYPE=Release \
    -DQT_BUILD_EXAMPLES=OFF \
    -DQT_BUILD_TESTS=OFF \
    -DFEATURE_sql=OFF \
    -DFEATURE_dbus=OFF \
    -DFEATURE_printsupport=OFF \
    -DFEATURE_concurrent=OFF \
    -DFEATURE_xml=OFF \
    -DFEATURE_vulkan=OFF \
    -DFEATURE_system_zlib=OFF \
    -DINPUT_openssl=no \
    -DFEATURE_tabletevent=OFF \
    >&2 || die "configuring Qt failed (see above; $build/CMakeFiles/CMakeOutput.log and CMakeError.log)"
  # Debian's source lacks src/3rdparty/wintab, hence tabletevent OFF; OpenGL
  # stays on (dynamic OpenGL, nothing to install): without it the Windows
  # platform plugin of Qt 6.4 does not compile.
fi

log "building with $jobs jobs at niceness $niceness"
build_start=$SECONDS
nice -n "$niceness" cmake --build "$build" --parallel "$jobs" >&2 ||
  die "building Qt failed (see above); rerun to resume"
build_seconds=$((SECONDS - build_start))

log "installing into $prefix"
nice -n "$niceness" cmake --install "$build" >&2 || die "installing Qt failed"

for f in bin/qt-cmake lib/cmake/Qt6/qt.toolchain.cmake lib/libQt6Core.a lib/libQt6Gui.a \
  lib/libQt6Widgets.a lib/libQt6Network.a plugins/platforms/libqwindows.a; do
  [ -e "$prefix/$f" ] || die "the install lacks $prefix/$f"
done

total=$((SECONDS - start))
{
  printf 'qt=%s\nsource=%s %s\nscript_sha256_12=%s\n' "$qt_version" "$src_pkg" "$src_version" "$script_hash"
  printf 'built=%s\nbuild_seconds=%s\ntotal_seconds=%s\n' "$(date -u +%FT%TZ)" "$build_seconds" "$total"
} >"$stamp.partial"
mv "$stamp.partial" "$stamp"
trap - ERR

log "removing the work folder $work"
rm -rf -- "${work_root:?}/${key:?}" "$work_root/.lock-$key"
rmdir --ignore-fail-on-non-empty "$work_root" 2>/dev/null || true

printf 'Qt %s for Windows: compiled in %dm%02ds, %dm%02ds in all\n' "$qt_version" \
  $((build_seconds / 60)) $((build_seconds % 60)) $((total / 60)) $((total % 60))
printf '%s\n' "$prefix"
