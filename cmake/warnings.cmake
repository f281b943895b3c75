# Warnings every target of the project builds with.
add_library(audiodenoise_warnings INTERFACE)
target_compile_options(audiodenoise_warnings INTERFACE
  -Wall -Wextra -Wconversion -Wshadow -Wformat=2 -Wno-sign-conversion)
# Log records carry the source path relative to the tree (denoise_src/tarvo.cpp).
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
