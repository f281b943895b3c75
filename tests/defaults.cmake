# SPDX-License-Identifier: BSD-3-Clause
# The table of front ends and their defaults (check_defaults.py), over the ones this build
# makes: the tool, the Python package, the LADSPA and LV2 plugins, the microphone command,
# the GStreamer element.
set(_adn_defaults_args ${PROJECT_SOURCE_DIR}/include/audiodenoise_stream.h ${PROJECT_SOURCE_DIR}/demo/noisy_demo.wav)
if(TARGET audiodenoise_cli)
  list(APPEND _adn_defaults_args --tool $<TARGET_FILE:audiodenoise_cli>)
endif()
if(TARGET audiodenoise_ladspa)
  list(APPEND _adn_defaults_args --ladspa $<TARGET_FILE:audiodenoise_ladspa>)
endif()
if(TARGET audiodenoise_lv2)
  list(APPEND _adn_defaults_args --lv2-ttl $<TARGET_FILE_DIR:audiodenoise_lv2>/audiodenoise.ttl
    --mic ${PROJECT_BINARY_DIR}/plugins/mic/audiodenoise-mic)
endif()
if(TARGET gstaudiodenoise)
  list(APPEND _adn_defaults_args --gst-plugin $<TARGET_FILE:gstaudiodenoise>)
endif()
add_test(NAME surface_defaults COMMAND ${AUDIODENOISE_PYTHON} ${PROJECT_SOURCE_DIR}/tests/check_defaults.py
  ${_adn_defaults_args})
set_tests_properties(surface_defaults PROPERTIES TIMEOUT 120 ENVIRONMENT
  "AUDIODENOISE_LIBRARY=$<TARGET_FILE:audiodenoise_stream>;PYTHONPATH=${PROJECT_SOURCE_DIR}/python;PYTHONDONTWRITEBYTECODE=1")
