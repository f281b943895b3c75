# SPDX-License-Identifier: BSD-3-Clause
# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged packages: Debian's own Python packages
# keep their modules in /usr/lib/python3/dist-packages, which every python3 of the
# distribution searches, while cmake --install under /usr/local needs the versioned folder
# (lib/python3.X/dist-packages). The staged module moves; the path it finds the library by is
# relative and as deep in both places.
file(GLOB _ad_staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*/usr/lib/python3.*/dist-packages")
foreach(_dir IN LISTS _ad_staged)
  get_filename_component(_lib "${_dir}/../.." ABSOLUTE)
  file(MAKE_DIRECTORY "${_lib}/python3")
  file(RENAME "${_dir}" "${_lib}/python3/dist-packages")
  get_filename_component(_versioned "${_dir}/.." ABSOLUTE)
  file(REMOVE_RECURSE "${_versioned}")
endforeach()
