# SPDX-License-Identifier: BSD-3-Clause
# The plugins' identity and controls, shared by the Linux build (CMakeLists.txt) and the
# Windows one (windows.cmake).
# Control defaults and ranges, for the C++ sources and the LV2 description alike. LADSPA
# states a default only as a fixed point of the range (a quarter, a half …): the attenuation
# default must be 0, 25, 50, 75 or 100 dB and the floor default a quarter of its range.
set(ADN_LIVE_ATTENUATION_DEFAULT_DB 25.0)
set(ADN_LIVE_FLOOR_DEFAULT 0.05)
set(ADN_LIVE_FLOOR_MAX 0.2)
set(ADN_LIVE_LADSPA_ID_MONO 5743)
set(ADN_LIVE_LADSPA_ID_STEREO 5744)
set(ADN_LIVE_LV2_URI_MONO "urn:audiodenoise:lv2:mono")
set(ADN_LIVE_LV2_URI_STEREO "urn:audiodenoise:lv2:stereo")
set(ADN_LIVE_LV2_BUNDLE audiodenoise.lv2)
set(ADN_LIVE_LV2_BINARY audiodenoise_lv2${CMAKE_SHARED_MODULE_SUFFIX})
