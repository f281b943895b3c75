# SPDX-License-Identifier: BSD-3-Clause
# cmake --install: the library with its header, the network library it loads, the shipped
# models, the command-line tool, a pkg-config file and a CMake package (audiodenoise::audiodenoise).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(AUDIODENOISE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/audiodenoise)
set(AUDIODENOISE_MODEL_DIR ${CMAKE_INSTALL_DATADIR}/audiodenoise/models)

# An installed library finds the network library beside it, wherever the prefix is.
if(NOT WIN32)
  set_target_properties(audiodenoise PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

# Versioned shared libraries: libX.so -> libX.so.SOVERSION (the SONAME) -> libX.so.VERSION.
# The DLLs keep their plain names (hosts load them by name); they carry the version in
# their image header.
set(AUDIODENOISE_SHARED_LIBRARIES audiodenoise tr_audiodenoise)
if(TARGET audiodenoise_stream)
  list(APPEND AUDIODENOISE_SHARED_LIBRARIES audiodenoise_stream)
endif()
foreach(_lib ${AUDIODENOISE_SHARED_LIBRARIES})
  if(WIN32)
    set_target_properties(${_lib} PROPERTIES VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  else()
    set_target_properties(${_lib} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${AUDIODENOISE_SOVERSION})
  endif()
endforeach()

# Components (one Debian package each, cmake/packaging.cmake): runtime (the versioned
# libraries and the models), dev (headers, the unversioned link names, pkg-config, the CMake
# package), tools (the command-line denoiser).
install(TARGETS audiodenoise EXPORT audiodenoiseTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET tr_audiodenoise)
  # Exported with the library, which links it; hosts need none of its headers, so its
  # include folders stay build-tree only.
  get_target_property(_tr_includes tr_audiodenoise INTERFACE_INCLUDE_DIRECTORIES)
  if(_tr_includes)
    list(TRANSFORM _tr_includes REPLACE "^(/.*)$" "$<BUILD_INTERFACE:\\1>")
    set_target_properties(tr_audiodenoise PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_tr_includes}")
  endif()
  install(TARGETS tr_audiodenoise EXPORT audiodenoiseTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()
# The streaming library stands alone (network and default model compiled in): hosts of the
# adn_ interface link only it (audiodenoise::audiodenoise_stream, pkg-config audiodenoise_stream).
if(TARGET audiodenoise_stream)
  install(TARGETS audiodenoise_stream EXPORT audiodenoiseTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/audiodenoise_stream.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT dev)
endif()
if(TARGET audiodenoise_cli)
  install(TARGETS audiodenoise_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  if(AUDIODENOISE_MANPAGE_GZ)
    install(FILES ${AUDIODENOISE_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/audio_denoise.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev)
# Globbed at install time, so a model added after configuring is installed too.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/models/ DESTINATION ${AUDIODENOISE_MODEL_DIR}
  COMPONENT runtime FILES_MATCHING PATTERN "*.tdnm")

install(EXPORT audiodenoiseTargets NAMESPACE audiodenoise:: DESTINATION ${AUDIODENOISE_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/audiodenoiseConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/audiodenoiseConfig.cmake
  INSTALL_DESTINATION ${AUDIODENOISE_CMAKE_DIR}
  PATH_VARS AUDIODENOISE_MODEL_DIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/audiodenoiseConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/audiodenoiseConfig.cmake
              ${CMAKE_BINARY_DIR}/package/audiodenoiseConfigVersion.cmake
  DESTINATION ${AUDIODENOISE_CMAKE_DIR} COMPONENT dev)

# pkg-config: paths relative to the .pc file, so the prefix can be chosen at install time.
file(RELATIVE_PATH AUDIODENOISE_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" AUDIODENOISE_PC_TO_PREFIX "${AUDIODENOISE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/audiodenoise.pc.in ${CMAKE_BINARY_DIR}/package/audiodenoise.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/audiodenoise.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
if(TARGET audiodenoise_stream)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/audiodenoise_stream.pc.in ${CMAKE_BINARY_DIR}/package/audiodenoise_stream.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/audiodenoise_stream.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
endif()
