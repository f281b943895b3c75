# SPDX-License-Identifier: BSD-3-Clause
# Optional parts (the plugins and their stock hosts, the browser tests, further front ends):
# each is built when what it needs is found. Otherwise configure names what is missing and
# how to install it, and goes on without that part. AUDIODENOISE_REQUIRE_<PART>=ON, or
# AUDIODENOISE_REQUIRE_ALL=ON as CI sets it, makes a missing dependency a configure error.
option(AUDIODENOISE_REQUIRE_ALL "Fail the configure when any optional part cannot be built" OFF)

# audiodenoise_optional(<result-var> PART <NAME> WHAT <what is skipped> HINT <how to install>
#                       [MISSING <what was not found>...])
# Sets <result-var> to ON when nothing is missing, else OFF (or stops under a REQUIRE option).
function(audiodenoise_optional result)
  cmake_parse_arguments(O "" "PART;WHAT;HINT" "MISSING" ${ARGN})
  option(AUDIODENOISE_REQUIRE_${O_PART} "Fail the configure when ${O_WHAT} cannot be built" OFF)
  if(NOT O_MISSING)
    set(${result} ON PARENT_SCOPE)
    return()
  endif()
  list(JOIN O_MISSING ", " _missing)
  if(AUDIODENOISE_REQUIRE_ALL OR AUDIODENOISE_REQUIRE_${O_PART})
    message(FATAL_ERROR "Cannot build ${O_WHAT}: not found: ${_missing}. ${O_HINT}")
  endif()
  message(WARNING "Skipping ${O_WHAT}: not found: ${_missing}. ${O_HINT} "
                  "(AUDIODENOISE_REQUIRE_${O_PART}=ON makes this an error.)")
  set(${result} OFF PARENT_SCOPE)
endfunction()

# audiodenoise_find_programs(<missing-var> <program>...): the programs not on the PATH.
function(audiodenoise_find_programs missing)
  set(_absent)
  foreach(p ${ARGN})
    string(MAKE_C_IDENTIFIER "ADN_PROGRAM_${p}" _var)
    find_program(${_var} ${p})
    if(NOT ${_var})
      list(APPEND _absent ${p})
    endif()
  endforeach()
  set(${missing} ${_absent} PARENT_SCOPE)
endfunction()

# audiodenoise_python_modules(<missing-var> <module>...): the modules AUDIODENOISE_PYTHON cannot import.
function(audiodenoise_python_modules missing)
  set(_absent)
  foreach(m ${ARGN})
    string(MAKE_C_IDENTIFIER "ADN_PYTHON_HAS_${m}" _var)
    if(NOT DEFINED ${_var})
      execute_process(COMMAND ${AUDIODENOISE_PYTHON} -c "import ${m}" RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
      if(_rc EQUAL 0)
        set(${_var} ON CACHE INTERNAL "")
      else()
        set(${_var} OFF)  # looked for again at the next configure
      endif()
    endif()
    if(NOT ${_var})
      list(APPEND _absent "python3 module ${m}")
    endif()
  endforeach()
  set(${missing} ${_absent} PARENT_SCOPE)
endfunction()
