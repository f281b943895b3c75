# SPDX-License-Identifier: BSD-3-Clause
# The LADSPA plugin as a Windows DLL (audiodenoise_ladspa.dll), for the hosts that load
# LADSPA plugins on Windows (Audacity, Ardour). ladspa.h is the build machine's (Debian's
# ladspa-sdk): one plain C header with nothing platform-specific in it. Install component
# "plugins", in the zip under ladspa/.
find_path(LADSPA_INCLUDE_DIR ladspa.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/settings.cmake)
add_library(audiodenoise_ladspa MODULE
  ${CMAKE_CURRENT_LIST_DIR}/ladspa_plugin.cpp ${CMAKE_CURRENT_LIST_DIR}/live_denoiser.cpp)
# Only ladspa.h from the build machine's include folder, copied: the whole of /usr/include
# would hand glibc's headers to the cross compiler.
file(COPY ${LADSPA_INCLUDE_DIR}/ladspa.h DESTINATION ${CMAKE_BINARY_DIR}/ladspa-include)
target_include_directories(audiodenoise_ladspa PRIVATE ${CMAKE_BINARY_DIR}/ladspa-include ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(audiodenoise_ladspa PRIVATE
  ADN_LIVE_ATTENUATION_MAX_DB=${ADN_LIVE_ATTENUATION_MAX_DB}f
  ADN_LIVE_FLOOR_MAX=${ADN_LIVE_FLOOR_MAX}f
  ADN_LIVE_LADSPA_ID_MONO=${ADN_LIVE_LADSPA_ID_MONO} ADN_LIVE_LADSPA_ID_STEREO=${ADN_LIVE_LADSPA_ID_STEREO})
target_link_libraries(audiodenoise_ladspa PRIVATE audiodenoise_stream_static audiodenoise_warnings)
set_target_properties(audiodenoise_ladspa PROPERTIES PREFIX "")
# The streaming objects inside are marked for export (they make audiodenoise_stream.dll
# too), so the plugin exports the adn_ functions beside ladspa_descriptor; Windows binds every
# import to a named DLL, so they cannot clash with a host's own.
install(TARGETS audiodenoise_ladspa LIBRARY DESTINATION ladspa RUNTIME DESTINATION ladspa COMPONENT plugins)
