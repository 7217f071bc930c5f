# Delay-loaded DLL imports for MinGW-w64 (GNU ld) builds.
#
#   selvora_delay_load(<target> <dll>...)
#
# Each <dll> is the base name of a DLL (dwmapi, uxtheme ...) whose import
# library lib<dll>.a the toolchain has, or a SHARED library target of this
# build. The target then loads that DLL only when it first calls one of its
# functions, through the loader's search of that moment: after
# LoadDllsFromSystemFolderOnly() (platform/privilege.h), the system folder
# alone. Without it, the DLLs a program imports that are not among Windows'
# KnownDLLs are looked for first in the program's own folder, before main
# runs.
#
# How: at build time the DLL's import library is turned into a delay-import
# library with binutils' dlltool --output-delaylib (through a .def file of
# every function it names, cmake/delay-load/make-delaylib.cmake), named like
# the import library, lib<dll>.a, in a folder that the target's link searches
# before any other. So every -l<dll> of the link, those that static Qt's
# libraries bring included, takes the delay-import library, and the import
# library is not linked at all.
#
# The delay-import thunks of binutils 2.40 (Debian 12) save the integer
# argument registers around the loading of the DLL, but not XMM0-XMM3, which
# carry floating-point arguments on x86-64: LoadLibrary (the DLL's
# initialisation above all) and GetProcAddress may change them, and the
# function called for the first time would then get wrong arguments. The
# target's calls to the loader's helper are therefore redirected
# (--wrap=__delayLoadHelper2) to cmake/delay-load/xmm-helper.c, which saves
# them around it.
#
# GNU ld does not fill the delay-import entry of the PE data directory:
# tools that read only that (objdump -p) do not see these imports;
# tests/app/test_imports.py finds them anyway.
include_guard(GLOBAL)

function(selvora_delay_load target)
  set(tools ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/delay-load)
  if(NOT MINGW OR NOT CMAKE_DLLTOOL OR NOT CMAKE_NM)
    message(FATAL_ERROR "selvora_delay_load: MinGW-w64 with dlltool and nm only")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-delay-load)
  set(libraries)
  foreach(dll IN LISTS ARGN)
    if(TARGET ${dll})
      set(import_library $<TARGET_LINKER_FILE:${dll}>)
      set(dll_file $<TARGET_FILE_NAME:${dll}>)
      set(depends ${dll})
    else()
      # The file the linker itself takes for -l<dll>.
      execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=lib${dll}.a
        OUTPUT_VARIABLE import_library OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT IS_ABSOLUTE "${import_library}")
        message(FATAL_ERROR "selvora_delay_load: the toolchain has no import library lib${dll}.a")
      endif()
      get_filename_component(import_library ${import_library} REALPATH)
      set(dll_file ${dll}.dll)
      set(depends ${import_library})
    endif()
    set(library ${dir}/lib${dll}.a)
    add_custom_command(OUTPUT ${library}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL}
        -DIMPORT_LIBRARY=${import_library} -DDLL=${dll_file} -DOUTPUT=${library}
        -P ${tools}/make-delaylib.cmake
      DEPENDS ${depends} ${tools}/make-delaylib.cmake
      COMMENT "Delay-import library for ${dll}"
      VERBATIM)
    list(APPEND libraries ${library})
    # For the target's own calls; static libraries' -l<dll> find it too.
    target_link_libraries(${target} PRIVATE -l${dll})
  endforeach()
  add_custom_target(${target}_delay_load DEPENDS ${libraries})
  add_dependencies(${target} ${target}_delay_load)
  target_link_directories(${target} BEFORE PRIVATE ${dir})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${libraries})

  get_target_property(helper ${target} SELVORA_DELAY_LOAD_HELPER)
  if(NOT helper)
    target_sources(${target} PRIVATE ${tools}/xmm-helper.c)
    target_link_options(${target} PRIVATE -Wl,--wrap=__delayLoadHelper2)
    set_target_properties(${target} PROPERTIES SELVORA_DELAY_LOAD_HELPER ON)
  endif()
endfunction()
