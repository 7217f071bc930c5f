# The program's version resource, from its one source resources/version/version.json.
#
# At configure time tools/selvora_version.py writes into <build>/version/:
#   version.bin  the VS_VERSIONINFO data,
#   version.S    assembler that puts version.bin in the ELF section .selvora_version,
#   version.rc   the VERSIONINFO statement for the Windows resource compiler.
# Editing version.json (or the script) reconfigures and regenerates them.
#
# SELVORA_FILE_VERSION and SELVORA_RELEASE_DATE (YYYY-MM-DD) name the release
# for the Linux package and its metadata.
#
# selvora_embed_version(<target>) attaches the data to an executable target:
# the section on Linux (and other ELF systems), the resource on Windows.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(SELVORA_VERSION_SOURCE ${PROJECT_SOURCE_DIR}/resources/version/version.json)
set(SELVORA_VERSION_TOOL ${PROJECT_SOURCE_DIR}/tools/selvora_version.py)
set(SELVORA_VERSION_DIR ${PROJECT_BINARY_DIR}/version)
set(SELVORA_VERSION_BLOB ${SELVORA_VERSION_DIR}/version.bin)
set(SELVORA_VERSION_ASM ${SELVORA_VERSION_DIR}/version.S)
set(SELVORA_VERSION_RC ${SELVORA_VERSION_DIR}/version.rc)

file(MAKE_DIRECTORY ${SELVORA_VERSION_DIR})
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${SELVORA_VERSION_TOOL} ${SELVORA_VERSION_SOURCE}
          --blob ${SELVORA_VERSION_BLOB} --asm ${SELVORA_VERSION_ASM} --rc ${SELVORA_VERSION_RC}
  RESULT_VARIABLE selvora_version_result
  ERROR_VARIABLE selvora_version_error)
if(NOT selvora_version_result EQUAL 0)
  message(FATAL_ERROR "Cannot generate the version resource: ${selvora_version_error}")
endif()
file(READ ${SELVORA_VERSION_SOURCE} selvora_version_json)
string(JSON SELVORA_FILE_VERSION GET "${selvora_version_json}" fixed file_version)
string(JSON SELVORA_RELEASE_DATE GET "${selvora_version_json}" release_date)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${SELVORA_VERSION_SOURCE} ${SELVORA_VERSION_TOOL})

if(WIN32)
  enable_language(RC)
else()
  enable_language(ASM)
endif()

function(selvora_embed_version target)
  if(WIN32)
    target_sources(${target} PRIVATE ${SELVORA_VERSION_RC})
  else()
    target_sources(${target} PRIVATE ${SELVORA_VERSION_ASM})
    # The assembler file pulls the data in with .incbin.
    set_source_files_properties(${SELVORA_VERSION_ASM} TARGET_DIRECTORY ${target}
      PROPERTIES OBJECT_DEPENDS ${SELVORA_VERSION_BLOB})
  endif()
endfunction()
