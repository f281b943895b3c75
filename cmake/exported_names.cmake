# SPDX-License-Identifier: BSD-3-Clause
# audiodenoise_exported_names(LIBRARY OUT): the names LIBRARY exports according to
# cmake/exported_names.txt, as a sorted list; a change to that file re-runs CMake.
set(AUDIODENOISE_EXPORTED_NAMES_FILE ${CMAKE_CURRENT_LIST_DIR}/exported_names.txt)
function(audiodenoise_exported_names library out)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${AUDIODENOISE_EXPORTED_NAMES_FILE})
  file(STRINGS ${AUDIODENOISE_EXPORTED_NAMES_FILE} lines REGEX "^${library} ")
  set(names)
  foreach(line ${lines})
    string(REGEX REPLACE "^${library} +([A-Za-z0-9_]+).*$" "\\1" name "${line}")
    list(APPEND names ${name})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "no exported names for ${library} in ${AUDIODENOISE_EXPORTED_NAMES_FILE}")
  endif()
  list(SORT names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()
