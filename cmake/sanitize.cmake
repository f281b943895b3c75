# SPDX-License-Identifier: BSD-3-Clause
# Sanitizer builds for CI and by hand:
#   -DAUDIODENOISE_SANITIZE=address  AddressSanitizer + UndefinedBehaviorSanitizer
#   -DAUDIODENOISE_SANITIZE=thread   ThreadSanitizer
# Every report aborts the process (no recovery), so a finding always fails its test.
set(AUDIODENOISE_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (with undefined) or thread")
set_property(CACHE AUDIODENOISE_SANITIZE PROPERTY STRINGS "" address thread)

if(AUDIODENOISE_SANITIZE STREQUAL "address")
  set(AUDIODENOISE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(AUDIODENOISE_SANITIZE STREQUAL "thread")
  set(AUDIODENOISE_SANITIZER_FLAGS -fsanitize=thread)
  # The runtime carries operator new in one object with its other forms; a program that
  # replaces some of them (the interface test's failure injection) would clash with it.
  # Our object comes first on the link line, so its definition is the one kept.
  set(AUDIODENOISE_SANITIZER_LINK_FLAGS -Wl,--allow-multiple-definition)
elseif(NOT AUDIODENOISE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "AUDIODENOISE_SANITIZE must be empty, address or thread, not '${AUDIODENOISE_SANITIZE}'")
endif()

if(AUDIODENOISE_SANITIZER_FLAGS)
  if(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "AUDIODENOISE_SANITIZE is for native builds")
  endif()
  add_compile_options(${AUDIODENOISE_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${AUDIODENOISE_SANITIZER_FLAGS} ${AUDIODENOISE_SANITIZER_LINK_FLAGS})
  if(CMAKE_C_COMPILER_ID MATCHES "Clang")
    # A C program (the host example) loads our C++ library, whose vptr checks need the
    # C++ half of the runtime that clang links only for C++ programs by default.
    add_link_options($<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime> $<$<LINK_LANGUAGE:C>:-lstdc++>)
  endif()
endif()
