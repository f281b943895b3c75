# SPDX-License-Identifier: BSD-3-Clause
# The Windows zip (cpack in build-win32/ or build-win64/, written to packages/):
# audiodenoise-VERSION-win32.zip or -win64.zip, one folder of that name holding
#   bin/       audiodenoise.exe, audiodenoise.dll, audiodenoise_stream.dll, tr_audiodenoise.dll
#   include/   the two C headers
#   lib/       the import libraries (lib*.dll.a), the CMake package, the pkg-config files
#   share/audiodenoise/models/   the shipped models
#   ladspa/    the LADSPA plugin DLL
#   LICENSE, NOTICE, README.txt (packaging/windows/README.txt)
# The zip takes every install component of the build: a part added later (a plugin bundle,
# say) needs only its install() rules, with a component of its own, e.g.
#   install(DIRECTORY ${bundle} DESTINATION vst3 COMPONENT vst3)
# and a line in packaging/windows/README.txt. The build date inside comes from the commit
# (cmake/reproducible.cmake), so two builds of one commit give the same bytes.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_ad_windows_arch win64)
else()
  set(_ad_windows_arch win32)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NOTICE
              ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
  DESTINATION . COMPONENT windows)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME audiodenoise)
set(CPACK_PACKAGE_VENDOR "the audiodenoise developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME audiodenoise-${PROJECT_VERSION}-${_ad_windows_arch})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${AUDIODENOISE_CPACK_DATE_FILE})
include(CPack)
