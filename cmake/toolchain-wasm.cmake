# SPDX-License-Identifier: BSD-3-Clause
# WebAssembly build with Debian's emscripten: the library and the web package (web/).
#   AUDIODENOISE_WASM_PREFIX (cache) or AUDIODENOISE_WASM_DEPS/prefix (environment): where the
#   emscripten-built libspeexdsp is installed; default <tree>/build-deps/wasm/prefix, which
#   scripts/setup.d/wasm.sh fills.
if(NOT EXISTS /usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
  message(FATAL_ERROR "The WebAssembly build needs Debian's emscripten: bash scripts/setup.sh wasm")
endif()
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)

if(NOT AUDIODENOISE_WASM_PREFIX)
  if(DEFINED ENV{AUDIODENOISE_WASM_DEPS})
    set(_ad_deps "$ENV{AUDIODENOISE_WASM_DEPS}/prefix")
  else()
    get_filename_component(_ad_deps "${CMAKE_CURRENT_LIST_DIR}/../build-deps/wasm/prefix" ABSOLUTE)
  endif()
  set(AUDIODENOISE_WASM_PREFIX "${_ad_deps}" CACHE PATH "Prefix of the emscripten-built dependencies")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AUDIODENOISE_WASM_PREFIX)
list(APPEND CMAKE_FIND_ROOT_PATH "${AUDIODENOISE_WASM_PREFIX}")

# pkg-config must see only the target's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${AUDIODENOISE_WASM_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# emcc runs its JavaScript tools (for the compiler checks' .js outputs) with node; Debian
# keeps their modules (acorn) in /usr/share/nodejs, where a node from outside Debian does
# not look.
if(DEFINED ENV{NODE_PATH} AND NOT "$ENV{NODE_PATH}" STREQUAL "")
  set(ENV{NODE_PATH} "$ENV{NODE_PATH}:/usr/share/nodejs")
else()
  set(ENV{NODE_PATH} "/usr/share/nodejs")
endif()

# SIMD128: every current browser and node has it; the loader says so clearly where not.
# -msse2 gives the FFT its SSE2 path, which emscripten's headers map onto SIMD128 one for one.
# Its plain four-lane path must not be used here: the LLVM 14 WebAssembly backend of Debian's
# emscripten miscompiles it with -msimd128 at -O1 and above: a negated deinterleave (the
# inverse transform's conjugation) takes a wrong lane, so forward then inverse no longer gives
# the input back (-O0, or no SIMD128, is right).
set(CMAKE_C_FLAGS_INIT "-msimd128 -msse2")
set(CMAKE_CXX_FLAGS_INIT "-msimd128 -msse2")
