# SPDX-License-Identifier: BSD-3-Clause
# Debian packages of the install components (cpack -G DEB in the build folder):
#   libaudiodenoise0      runtime: the versioned shared libraries and the shipped models
#   libaudiodenoise-dev   dev: headers, link names, pkg-config file, CMake package
#   audiodenoise-tools    tools: the command-line denoiser
#   audiodenoise-plugins  plugins: the audio plugins, when the tree builds them
#   python3-audiodenoise  python: the Python package (over the runtime package's library)
#                         and the Dask example under its doc folder
#   gstreamer1.0-audiodenoise  gstreamer: the GStreamer element, when the tree builds it
# Each carries /usr/share/doc/<package>/ (copyright, NOTICE, changelog); the lintian findings
# left are explained in packaging/lintian/README.md. tools/tests/package/test_deb.sh builds,
# unpacks and uses the packages.
# A placeholder address: whoever publishes the packages sets their own.
set(AUDIODENOISE_PACKAGE_MAINTAINER "The audiodenoise developers <audiodenoise@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")

set(AUDIODENOISE_DEB_RUNTIME libaudiodenoise${AUDIODENOISE_SOVERSION})
set(_ad_deb_packages runtime ${AUDIODENOISE_DEB_RUNTIME} dev libaudiodenoise-dev tools audiodenoise-tools
  python python3-audiodenoise)
get_cmake_property(_ad_components COMPONENTS)
if(plugins IN_LIST _ad_components)
  list(APPEND _ad_deb_packages plugins audiodenoise-plugins)
endif()
if(gstreamer IN_LIST _ad_components)
  list(APPEND _ad_deb_packages gstreamer gstreamer1.0-audiodenoise)
endif()
# Only these components become packages.
set(CPACK_COMPONENTS_ALL runtime dev tools python)
if(plugins IN_LIST _ad_components)
  list(APPEND CPACK_COMPONENTS_ALL plugins)
endif()
if(gstreamer IN_LIST _ad_components)
  list(APPEND CPACK_COMPONENTS_ALL gstreamer)
endif()

# /usr/share/doc/<package>: the machine-readable copyright file and a compressed changelog.
set(_ad_doc_stage ${CMAKE_BINARY_DIR}/package/doc)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${_ad_doc_stage}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_ad_doc_stage}/changelog @ONLY)
find_program(AUDIODENOISE_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${_ad_doc_stage}/changelog.gz
  COMMAND ${AUDIODENOISE_GZIP} -9 -n -c ${_ad_doc_stage}/changelog > ${_ad_doc_stage}/changelog.gz
  DEPENDS ${_ad_doc_stage}/changelog VERBATIM)
add_custom_target(audiodenoise_package_docs ALL DEPENDS ${_ad_doc_stage}/changelog.gz)

while(_ad_deb_packages)
  list(POP_FRONT _ad_deb_packages _component _package)
  string(TOUPPER ${_component} _upper)
  set(CPACK_DEBIAN_${_upper}_PACKAGE_NAME ${_package})
  install(FILES ${_ad_doc_stage}/copyright ${_ad_doc_stage}/changelog.gz ${PROJECT_SOURCE_DIR}/NOTICE
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_package} COMPONENT ${_component})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME audiodenoise)
set(CPACK_PACKAGE_VENDOR "the audiodenoise developers")
set(CPACK_PACKAGE_CONTACT "${AUDIODENOISE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below starts with its own synopsis line. CPack puts the
# summary in front of it unless the summary is CPack's own default, so it is set to that.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${AUDIODENOISE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Our own libraries are found by dpkg-shlibdeps in the runtime package's staging tree, beside
# the staging tree of the package it runs for (its working folder), wherever cpack -B puts them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../runtime/usr/${CMAKE_INSTALL_LIBDIR})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file for the packages with libraries (the runtime one), and ldconfig run by a
# trigger rather than by maintainer scripts: our postinst and postrm do nothing, which keeps
# CPack from writing its own that call ldconfig.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/runtime/triggers
  ${PROJECT_SOURCE_DIR}/packaging/runtime/postinst ${PROJECT_SOURCE_DIR}/packaging/runtime/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The LADSPA plugin lies under usr/lib, where CPack would add ldconfig calls; hosts load it
# by path, so its scripts do nothing.
set(CPACK_DEBIAN_PLUGINS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/plugins/postinst
  ${PROJECT_SOURCE_DIR}/packaging/plugins/postrm)
set(CPACK_DEBIAN_PLUGINS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "real-time speech noise suppression - shared libraries and model
audiodenoise removes background noise from speech as it is recorded or played:
a host hands it 10 ms of 16-bit or float audio at a time, at its own sample
rate and channel layout, and gets the denoised audio back after a fixed delay.

This package holds the shared libraries (the simple and network interfaces,
the streaming interface and the network runtime) and the shipped models.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DESCRIPTION "real-time speech noise suppression - development files
audiodenoise removes background noise from speech as it is recorded or played.

This package holds the C headers, the link names of the libraries, their
pkg-config files (audiodenoise_stream for the streaming API, audiodenoise for
the fixed interfaces) and a CMake package (find_package(audiodenoise), targets
audiodenoise::audiodenoise_stream and audiodenoise::audiodenoise).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "real-time speech noise suppression - command-line denoiser
audiodenoise removes background noise from speech as it is recorded or played.

This package holds the audiodenoise command, which denoises audio files in
every common format (WAV, FLAC, Ogg Vorbis, Opus, MP3 ...) and streams
through pipes, one at a time or in batches over several processes.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
# Pure Python over the runtime package's library (ctypes), in /usr/lib/python3/dist-packages
# (packaging/python-location.cmake): any python3 of the distribution, and the modules it imports.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.9), python3-numpy, python3-soundfile")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-distributed")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "real-time speech noise suppression - Python package
audiodenoise removes background noise from speech as it is recorded or played.

This package holds the audiodenoise Python module (numpy arrays, audio files,
streams, python3 -m audiodenoise) over the streaming library of the runtime
package, and an example that denoises a whole corpus on a Dask cluster.")

set(CPACK_DEBIAN_PLUGINS_PACKAGE_SECTION sound)
# The plugins carry the streaming code and the default model themselves: no runtime package.
set(CPACK_COMPONENT_PLUGINS_DESCRIPTION "real-time speech noise suppression - audio plugins
audiodenoise removes background noise from speech as it is recorded or played.

This package holds the plugins that bring the denoiser into audio hosts.
audiodenoise-mic adds a noise-suppressed microphone to PipeWire or PulseAudio.")
# audiodenoise-mic drives either sound server through its command-line clients.
set(CPACK_DEBIAN_PLUGINS_PACKAGE_RECOMMENDS "pipewire-bin | pulseaudio-utils")

set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SECTION sound)
# GStreamer loads its plugins by path, not through the dynamic linker's cache: the same empty
# scripts as the plugins', so that CPack adds no ldconfig call for the lib folder.
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/plugins/postinst
  ${PROJECT_SOURCE_DIR}/packaging/plugins/postrm)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Like the plugins, the element carries the streaming code and the default model itself.
set(CPACK_COMPONENT_GSTREAMER_DESCRIPTION "real-time speech noise suppression - GStreamer element
audiodenoise removes background noise from speech as it is recorded or played.

This package holds the GStreamer element audiodenoise, which denoises
interleaved float or 16-bit audio at any rate from 8 to 192 kHz and up to
eight channels in place, with a fixed latency it reports to the pipeline.")

set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/python-location.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${AUDIODENOISE_CPACK_DATE_FILE})
include(CPack)
