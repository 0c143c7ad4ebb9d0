# kestrund_rig_group(name SCRIPT file [TIMEOUT s]): one rig test group under CTest.
# The script (Python, run by /usr/bin/python3) boots one guest for all its cases through
# testrig/rigctl.py. The group needs the rig.setup fixture, carries the `rig` label, and
# counts as two processors for ctest -j (a guest runs two TCG vCPU threads).
# The sanitizer builds share the gcc build's cache (packages, kernel, base image).
set(KESTRUND_RIG_WORK ${CMAKE_BINARY_DIR}/rigwork CACHE PATH "Rig cache and guest work folders")
set(KESTRUND_RIG_SRC ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

function(kestrund_rig_group name)
  cmake_parse_arguments(ARG "" "SCRIPT;TIMEOUT;LABEL" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL rig)
  endif()
  if(TARGET kestrund)
    set(have_kestrund 1)
  else()
    set(have_kestrund 0)
  endif()
  add_test(NAME ${name} COMMAND /usr/bin/python3 -u ${ARG_SCRIPT})
  set_tests_properties(${name} PROPERTIES
    LABELS ${ARG_LABEL}
    FIXTURES_REQUIRED rig
    PROCESSORS 2
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "RIGWORK=${KESTRUND_RIG_WORK};PYTHONPATH=${KESTRUND_RIG_SRC};PYTHONDONTWRITEBYTECODE=1;RIG_HAVE_KESTRUND=${have_kestrund}")
endfunction()
