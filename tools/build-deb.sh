#!/usr/bin/env bash
# Builds the Debian package of Selvora on Debian 12: installs what the build
# needs (as root, or through sudo), builds the program with Debian's
# hardening flags and packs build-deb/selvora_<version>_<arch>.deb.
# Then: sudo apt install ./build-deb/selvora_*.deb
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq \
  cmake ninja-build g++ pkg-config python3 file dpkg-dev \
  qt6-base-dev qt6-base-dev-tools libgl1-mesa-dev libcap-dev
# Asio without its recommends, which would pull in all of Boost.
$SUDO apt-get install -y -qq --no-install-recommends libasio-dev

# The compiler and linker flags of a Debian build (hardening included);
# CMake reads CXXFLAGS and LDFLAGS, not CPPFLAGS.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CXXFLAGS="$CPPFLAGS $CXXFLAGS" CFLAGS="$CPPFLAGS $CFLAGS"

cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DSELVORA_TESTS=OFF
cmake --build build-deb -j "$(nproc)" --target Selvora selvora_package_files
(cd build-deb && cpack -G DEB)
ls -l build-deb/selvora_*.deb
