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

install(TARGETS audiodenoise EXPORT audiodenoiseTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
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
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(TARGET audiodenoise_cli)
  install(TARGETS audiodenoise_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/audio_denoise.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Globbed at install time, so a model added after configuring is installed too.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/models/ DESTINATION ${AUDIODENOISE_MODEL_DIR}
  FILES_MATCHING PATTERN "*.tdnm")

install(EXPORT audiodenoiseTargets NAMESPACE audiodenoise:: DESTINATION ${AUDIODENOISE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/audiodenoiseConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/audiodenoiseConfig.cmake
  INSTALL_DESTINATION ${AUDIODENOISE_CMAKE_DIR}
  PATH_VARS AUDIODENOISE_MODEL_DIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/audiodenoiseConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/audiodenoiseConfig.cmake
              ${CMAKE_BINARY_DIR}/package/audiodenoiseConfigVersion.cmake
  DESTINATION ${AUDIODENOISE_CMAKE_DIR})

# pkg-config: paths relative to the .pc file, so the prefix can be chosen at install time.
file(RELATIVE_PATH AUDIODENOISE_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" AUDIODENOISE_PC_TO_PREFIX "${AUDIODENOISE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/audiodenoise.pc.in ${CMAKE_BINARY_DIR}/package/audiodenoise.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/audiodenoise.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
