# selvora_add_gtest(<name> [QT] SOURCES ... LIBS ... [ENV ...] [LABELS ...])
# One GoogleTest executable, registered with CTest as one test per case.
# QT: the executable's main() creates a QApplication (offscreen in CTest).
include(GoogleTest)
if(CMAKE_CROSSCOMPILING AND EXISTS /usr/src/googletest/CMakeLists.txt)
  # No GoogleTest for the target system: build it from the host's sources.
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()

function(selvora_add_gtest name)
  cmake_parse_arguments(ARG "QT" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_qt_main GTest::gtest)
    # A static Qt links only the system's own platform plugin by default.
    get_target_property(qt_type Qt6::Core TYPE)
    if(qt_type STREQUAL "STATIC_LIBRARY")
      qt_import_plugins(${name} INCLUDE Qt6::QOffscreenIntegrationPlugin)
    endif()
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  endif()
  target_compile_definitions(${name} PRIVATE
    SELVORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SELVORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(env "LC_ALL=C.UTF-8;TZ=UTC;QT_QPA_PLATFORM=offscreen;XDG_RUNTIME_DIR=${PROJECT_BINARY_DIR}/xdg-runtime;ASAN_OPTIONS=detect_leaks=0")
  list(APPEND env ${ARG_ENV})
  gtest_discover_tests(${name}
    PROPERTIES ENVIRONMENT "${env}" LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()
