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
      qt_import_plugins(${name} INCLUDE Qt6::QOffscreenIntegrationPlugin Qt6::QMinimalIntegrationPlugin)
    endif()
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  endif()
  target_compile_definitions(${name} PRIVATE
    SELVORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SELVORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # No real windows. On Windows the minimal platform with fonts: the
  # offscreen one has none of the system's fonts there. Wine passes QT_*
  # variables on only as WINEQT_*.
  if(WIN32)
    set(qpa "minimal:enable_fonts")
  else()
    set(qpa "offscreen")
  endif()
  set(env "LC_ALL=C.UTF-8;TZ=UTC;QT_QPA_PLATFORM=${qpa};WINEQT_QPA_PLATFORM=${qpa};XDG_RUNTIME_DIR=${PROJECT_BINARY_DIR}/xdg-runtime;ASAN_OPTIONS=detect_leaks=0")
  list(APPEND env ${ARG_ENV})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
  # The environment and labels after discovery, from a file of their own:
  # given through PROPERTIES, a list would reach each test cut up at its
  # semicolons, and only its first variable would be set.
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${env_file} "set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
    "  ENVIRONMENT [==[${env}]==] LABELS [==[${ARG_LABELS}]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()
