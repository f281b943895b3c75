# SPDX-License-Identifier: BSD-3-Clause
# Reproducible packages: two builds of one commit, in any folders, give the same bytes.
#  - No build path in any object: source and build folders are mapped to relative names, run
#    paths are relative.
#  - Windows images carry no link time in their headers.
#  - The packages' file dates are the commit's (SOURCE_DATE_EPOCH, which cpack's DEB and ZIP
#    generators and the npm and Python packaging honour), or the environment's own
#    SOURCE_DATE_EPOCH when that is set. cpack reads it from AUDIODENOISE_CPACK_DATE_FILE.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
# Build-tree run paths relative to each binary ($ORIGIN/...): cmake --install and cpack
# rewrite them in place, and an absolute one would leave its length in the installed file.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
if(MINGW)
  add_link_options(LINKER:--no-insert-timestamp)
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(AUDIODENOISE_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  set(AUDIODENOISE_SOURCE_DATE_EPOCH "")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE AUDIODENOISE_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT AUDIODENOISE_SOURCE_DATE_EPOCH)
    # Not a git checkout (a source tarball): the date of the release notes.
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/packaging/changelog.in AUDIODENOISE_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()
# The commit can move after configuring: the date is read again whenever cpack runs.
set(AUDIODENOISE_CPACK_DATE_FILE ${CMAKE_BINARY_DIR}/package/cpack_date.cmake)
file(WRITE ${AUDIODENOISE_CPACK_DATE_FILE}
  "# Written by cmake/reproducible.cmake: the packages' file dates.\n"
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n"
  "  execute_process(COMMAND git -C \"${PROJECT_SOURCE_DIR}\" log -1 --format=%ct\n"
  "    OUTPUT_VARIABLE _date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)\n"
  "  if(NOT _date)\n"
  "    set(_date ${AUDIODENOISE_SOURCE_DATE_EPOCH})\n"
  "  endif()\n"
  "  set(ENV{SOURCE_DATE_EPOCH} \${_date})\n"
  "endif()\n")
