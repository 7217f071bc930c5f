#!/usr/bin/env bash
# Builds the Debian package of Selvora on Debian 12: installs what the build
# needs (as root, or through sudo), builds the program and its clock helper
# with Debian's hardening flags and without the tests' environment seams,
# and packs <build-folder>/selvora_<version>_<arch>.deb.
#
#   tools/build-deb.sh [--no-install] [build-folder]     (default: build-deb)
#
# --no-install skips the packages (the package test builds this way).
# Then: sudo apt install ./build-deb/selvora_*.deb
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd "$(dirname "$0")/.."
install=1
if [ "${1:-}" = --no-install ]; then
  install=0
  shift
fi
dir=${1:-build-deb}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

if [ "$install" = 1 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq \
    cmake ninja-build g++ pkg-config python3 file dpkg-dev \
    qt6-base-dev qt6-base-dev-tools libgl1-mesa-dev libcap-dev
  # Asio without its recommends, which would pull in all of Boost.
  $SUDO apt-get install -y -qq --no-install-recommends libasio-dev
fi

# The compiler and linker flags of a Debian build (hardening included);
# CMake reads CXXFLAGS and LDFLAGS, not CPPFLAGS.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CXXFLAGS="$CPPFLAGS $CXXFLAGS" CFLAGS="$CPPFLAGS $CFLAGS"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DSELVORA_TESTS=OFF -DSELVORA_TEST_SEAMS=OFF
cmake --build "$dir" -j "$(nproc)" --target Selvora selvora-ajuste selvora_package_files
(cd "$dir" && cpack -G DEB)
ls -l "$dir"/selvora_*.deb
