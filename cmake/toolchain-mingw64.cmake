# Cross-build for 64-bit Windows with Debian's MinGW-w64 (the POSIX-threads
# flavour, for std::thread and std::mutex), run under Wine.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DSELVORA_WITH_QT=OFF
#
# Packages: g++-mingw-w64-x86-64-posix, and wine wine64 to run the tests.
#
# With Qt: tools/build-qt-windows.sh builds a static Qt for Windows into a
# prefix; chain-load this file from that prefix's Qt toolchain file:
#
#   -DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/Qt6/qt.toolchain.cmake \
#   -DQT_CHAINLOAD_TOOLCHAIN_FILE=<repo>/cmake/toolchain-mingw64.cmake
#
# (this file alone with CMAKE_PREFIX_PATH=<prefix> does not find Qt6, since
# packages are looked up under CMAKE_FIND_ROOT_PATH only). Wine passes no QT_*
# variable of the Unix environment to a program: WINEQT_QPA_PLATFORM=offscreen
# gives it QT_QPA_PLATFORM=offscreen.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SELVORA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SELVORA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SELVORA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SELVORA_MINGW_TRIPLET}-windres)

# Libraries and headers come from the MinGW tree only, never from the host's
# /usr/include or /usr/lib; programs (python3, wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${SELVORA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C++ run-time, libgcc and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run under Wine, always inside a user namespace of their own: Wine's
# SetLocalTime would set this machine's clock, and there the kernel refuses.
find_program(SELVORA_WINE NAMES wine wine64)
find_program(SELVORA_UNSHARE NAMES unshare)
if(SELVORA_WINE AND SELVORA_UNSHARE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SELVORA_UNSHARE} --user --map-root-user ${SELVORA_WINE})
endif()
