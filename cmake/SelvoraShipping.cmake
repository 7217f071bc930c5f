# selvora_require_shipped(<target>...)
# What a package or an installer takes: each target must be built without
# the tests' environment seams (SELVORA_TEST_SEAMS), or configuring stops.
# The seams name the servers and replace the clock; honoured by anything
# root starts, they must never reach a user's machine.
function(selvora_require_shipped)
  foreach(target IN LISTS ARGN)
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if("SELVORA_TEST_SEAMS" IN_LIST definitions OR "sntp_test_seams" IN_LIST libraries)
      message(FATAL_ERROR "${target} is built with the tests' seams: no package or installer "
                          "may take it (build what ships with -DSELVORA_TEST_SEAMS=OFF, or "
                          "its seam-free copy)")
    endif()
  endforeach()
endfunction()
