# The list of deliverables, kept once: each is a file <name>.cpp in this folder that defines
# profiles::<NAME>() (the name in capitals). Every build file takes the list from here, and
# the scripts from the file written below. Included by the main build and by the tools that
# build on their own (bench/wirelog).
#   TILLKICK_PROFILES         the names in lower case, as folders, targets and scripts say them
#   TILLKICK_PROFILE_SOURCES  their files, in the same order
#   TILLKICK_PROFILES_LIST    one name a line, for the scripts
#   TILLKICK_GENERATED_DIR    where profiles/list.h, the list for the C++ code, is written
file(GLOB TILLKICK_PROFILE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(FILTER TILLKICK_PROFILE_SOURCES EXCLUDE REGEX "/all\\.cpp$")
set(TILLKICK_PROFILES)
set(_tk_declare "")
set(_tk_lines "")
foreach(file ${TILLKICK_PROFILE_SOURCES})
  get_filename_component(name ${file} NAME_WE)
  string(TOUPPER ${name} upper)
  list(APPEND TILLKICK_PROFILES ${name})
  string(APPEND _tk_declare " X(${upper})")
  string(APPEND _tk_lines "${name}\n")
endforeach()
set(TILLKICK_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(TILLKICK_PROFILES_LIST ${CMAKE_BINARY_DIR}/profiles.list)
# Written only when it changes, so that nothing rebuilds for a new configure.
file(CONFIGURE OUTPUT ${TILLKICK_GENERATED_DIR}/profiles/list.h CONTENT
     "// Made by profiles/list.cmake from the files in profiles/.\n#pragma once\n\n#define TILLKICK_PROFILE_LIST(X)${_tk_declare}\n")
file(CONFIGURE OUTPUT ${TILLKICK_PROFILES_LIST} CONTENT "${_tk_lines}")
unset(_tk_declare)
unset(_tk_lines)
