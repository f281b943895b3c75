# SPDX-License-Identifier: BSD-3-Clause
# The denoiser the plugins wrap (audiodenoise_live), with the control ranges of settings.cmake
# compiled in (the defaults are the streaming header's): made once per build, by whichever
# plugin folder comes first.
include(${CMAKE_CURRENT_LIST_DIR}/settings.cmake)
if(NOT TARGET audiodenoise_live)
  add_library(audiodenoise_live STATIC ${CMAKE_CURRENT_LIST_DIR}/live_denoiser.cpp)
  target_include_directories(audiodenoise_live PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(audiodenoise_live PUBLIC
    ADN_LIVE_ATTENUATION_MAX_DB=${ADN_LIVE_ATTENUATION_MAX_DB}f
    ADN_LIVE_FLOOR_MAX=${ADN_LIVE_FLOOR_MAX}f)
  target_link_libraries(audiodenoise_live PUBLIC audiodenoise_stream_static PRIVATE audiodenoise_warnings)
endif()
