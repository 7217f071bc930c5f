# Makes a delay-import library from an import library (cmake/SelvoraDelayLoad.cmake):
#
#   cmake -DNM=<nm> -DDLLTOOL=<dlltool> -DIMPORT_LIBRARY=<lib<dll>.a>
#         -DDLL=<file name of the DLL> -DOUTPUT=<delay-import library> -P make-delaylib.cmake
#
# Every function the import library names (a member with the function's
# thunk, type T, and its import-table entry __imp_<name>) goes into a .def
# file, from which dlltool makes the delay-import library. Data exports
# (an __imp_ symbol without a thunk) cannot be delay-loaded and are left
# out: a program using one fails to link.
cmake_minimum_required(VERSION 3.25)

foreach(var NM DLLTOOL IMPORT_LIBRARY DLL OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make-delaylib.cmake needs -D${var}=")
  endif()
endforeach()

execute_process(COMMAND ${NM} --defined-only ${IMPORT_LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} ${IMPORT_LIBRARY}: ${error}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(thunks)
set(entries)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ T ([^ ]+)$")
    list(APPEND thunks ${CMAKE_MATCH_1})
  elseif(line MATCHES "^[0-9a-fA-F]+ I __imp_([^ ]+)$")
    list(APPEND entries ${CMAKE_MATCH_1})
  endif()
endforeach()
set(functions)
foreach(name IN LISTS thunks)
  if(name IN_LIST entries)
    list(APPEND functions ${name})
  endif()
endforeach()
list(REMOVE_DUPLICATES functions)
list(SORT functions)
if(NOT functions)
  message(FATAL_ERROR "${IMPORT_LIBRARY} names no function")
endif()

get_filename_component(dir ${OUTPUT} DIRECTORY)
get_filename_component(base ${OUTPUT} NAME_WE)
set(def ${dir}/${base}.def)
list(JOIN functions "\n  " exports)
file(WRITE ${def} "LIBRARY \"${DLL}\"\nEXPORTS\n  ${exports}\n")
# dlltool writes its temporary objects into the current folder.
set(work ${dir}/${base}.work)
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${DLLTOOL} --input-def ${def} --dllname ${DLL} --output-delaylib ${OUTPUT}
  WORKING_DIRECTORY ${work} RESULT_VARIABLE result ERROR_VARIABLE error)
file(REMOVE_RECURSE ${work})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} ${def}: ${error}")
endif()
