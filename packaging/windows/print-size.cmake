# Prints the size of FILE: cmake -DFILE=<file> -P print-size.cmake
file(SIZE "${FILE}" bytes)
math(EXPR kib "(${bytes} + 512) / 1024")
get_filename_component(name "${FILE}" NAME)
message("${name}: ${bytes} bytes (${kib} KiB)")
