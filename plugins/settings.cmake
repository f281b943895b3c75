# SPDX-License-Identifier: BSD-3-Clause
# The plugins' identity and controls, shared by the Linux build (CMakeLists.txt) and the
# Windows one (windows.cmake).
# Control defaults and ranges for the LV2 description, the PipeWire and microphone
# configurations and the host checks. The defaults are the streaming API's own
# (cmake/defaults.cmake reads them from its header, as the C++ sources do); no attenuation
# limit is the port's maximum, 100 dB. LADSPA states a default only as a fixed point of the
# range (its ends, a quarter, a half, three quarters), which ladspa_plugin.cpp checks.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/defaults.cmake)
set(ADN_LIVE_ATTENUATION_MAX_DB 100.0)
if(ADN_DEFAULT_HAS_ATTENUATION_LIMIT)
  set(ADN_LIVE_ATTENUATION_DEFAULT_DB ${ADN_DEFAULT_ATTENUATION_LIMIT_DB})
else()
  set(ADN_LIVE_ATTENUATION_DEFAULT_DB ${ADN_LIVE_ATTENUATION_MAX_DB})
endif()
set(ADN_LIVE_FLOOR_DEFAULT ${ADN_DEFAULT_LOW_BAND_FLOOR})
set(ADN_LIVE_FLOOR_MAX 0.2)
set(ADN_LIVE_LADSPA_ID_MONO 5743)
set(ADN_LIVE_LADSPA_ID_STEREO 5744)
set(ADN_LIVE_LV2_URI_MONO "urn:audiodenoise:lv2:mono")
set(ADN_LIVE_LV2_URI_STEREO "urn:audiodenoise:lv2:stereo")
set(ADN_LIVE_LV2_BUNDLE audiodenoise.lv2)
set(ADN_LIVE_LV2_BINARY audiodenoise_lv2${CMAKE_SHARED_MODULE_SUFFIX})
