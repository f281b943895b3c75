# SPDX-License-Identifier: BSD-3-Clause
# The controls' defaults as the streaming header states them (ADN_DEFAULT_LOW_BAND_FLOOR,
# ADN_DEFAULT_ATTENUATION_LIMIT_DB, the gate's), for what the build generates from them: the LV2
# description, the plugin host checks, the tests that compare every front end with them.
#   ADN_DEFAULT_LOW_BAND_FLOOR        e.g. 0.05
#   ADN_DEFAULT_ATTENUATION_LIMIT_DB  a number of decibels, or INFINITY
#   ADN_DEFAULT_HAS_ATTENUATION_LIMIT ON when that is a number
#   ADN_DEFAULT_GATE_THRESHOLD, ADN_DEFAULT_GATE_HOLD_MS  the speech gate's
set(_adn_defaults_header ${CMAKE_CURRENT_LIST_DIR}/../include/audiodenoise_stream.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_adn_defaults_header})
file(STRINGS ${_adn_defaults_header} _adn_default_lines REGEX "^#define ADN_DEFAULT_[A-Z_]+ ")
foreach(_name LOW_BAND_FLOOR ATTENUATION_LIMIT_DB GATE_THRESHOLD GATE_HOLD_MS)
  set(_value "")
  foreach(_line IN LISTS _adn_default_lines)
    if(_line MATCHES "^#define ADN_DEFAULT_${_name} +([0-9.]+)f?$")
      set(_value ${CMAKE_MATCH_1})
    elseif(_line MATCHES "^#define ADN_DEFAULT_${_name} +INFINITY$")
      set(_value INFINITY)
    endif()
  endforeach()
  if(_value STREQUAL "")
    message(FATAL_ERROR "audiodenoise_stream.h: ADN_DEFAULT_${_name} is not a plain number (or INFINITY)")
  endif()
  set(ADN_DEFAULT_${_name} ${_value})
endforeach()
if(ADN_DEFAULT_LOW_BAND_FLOOR STREQUAL "INFINITY")
  message(FATAL_ERROR "audiodenoise_stream.h: the low-band floor's default must be a number from 0 to 1")
endif()
if(ADN_DEFAULT_ATTENUATION_LIMIT_DB STREQUAL "INFINITY")
  set(ADN_DEFAULT_HAS_ATTENUATION_LIMIT OFF)
else()
  set(ADN_DEFAULT_HAS_ATTENUATION_LIMIT ON)
endif()
