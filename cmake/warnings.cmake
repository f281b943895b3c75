# SPDX-License-Identifier: BSD-3-Clause
# Warnings every target of the project builds with.
add_library(audiodenoise_warnings INTERFACE)
target_compile_options(audiodenoise_warnings INTERFACE
  -Wall -Wextra -Wconversion -Wshadow -Wformat=2 -Wno-sign-conversion)
# Log records carry the source path relative to the tree (denoise_src/tarvo.cpp).
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

# Hardening as Debian builds its own packages: checked string and memory calls in optimised
# builds, and every symbol bound at load so the relocation table can be made read-only.
# Not under a sanitizer, whose runtime checks the same calls itself.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT AUDIODENOISE_SANITIZE)
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro,-z,now)
endif()

# CI builds every toolchain with the warnings above as errors.
option(AUDIODENOISE_WERROR "Treat the project's compiler warnings as errors" OFF)
if(AUDIODENOISE_WERROR)
  target_compile_options(audiodenoise_warnings INTERFACE -Werror)
endif()
