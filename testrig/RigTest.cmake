# kestrund_rig_group(name SCRIPT file [TIMEOUT s] [LABEL l] [IMAGE name]): one rig test
# group under CTest. The script (Python, run by /usr/bin/python3) boots one guest for all
# its cases through testrig/rigctl.py. The group needs the rig.setup fixture (or, with
# IMAGE, that image's, from kestrund_rig_image), carries the `rig` label, and counts as two
# processors for ctest -j (a guest runs two TCG vCPU threads).
# The sanitizer builds share the gcc build's cache (packages, kernel, base image).
set(KESTRUND_RIG_WORK ${CMAKE_BINARY_DIR}/rigwork CACHE PATH "Rig cache and guest work folders")
set(KESTRUND_RIG_SRC ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
set(KESTRUND_RIG_GUEST_CMAKE_ARGS "" CACHE STRING
  "More configure options for the trees that build programs for guests of another architecture")

function(kestrund_rig_group name)
  cmake_parse_arguments(ARG "" "SCRIPT;TIMEOUT;LABEL;IMAGE" "" ${ARGN})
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
  set(fixture rig)
  set(work ${KESTRUND_RIG_WORK})
  set(image initramfs)
  if(ARG_IMAGE)
    get_property(fixture GLOBAL PROPERTY KESTRUND_RIG_IMAGE_${ARG_IMAGE}_FIXTURE)
    get_property(work GLOBAL PROPERTY KESTRUND_RIG_IMAGE_${ARG_IMAGE}_WORK)
    set(image ${ARG_IMAGE})
  endif()
  add_test(NAME ${name} COMMAND /usr/bin/python3 -u ${ARG_SCRIPT})
  set_tests_properties(${name} PROPERTIES
    LABELS ${ARG_LABEL}
    FIXTURES_REQUIRED ${fixture}
    PROCESSORS 2
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "RIGWORK=${work};RIG_IMAGE=${image};PYTHONPATH=${KESTRUND_RIG_SRC};PYTHONDONTWRITEBYTECODE=1;RIG_HAVE_KESTRUND=${have_kestrund}")
endfunction()

# kestrund_rig_image(name SETUP test ARCH arch USERLAND target TARGETS t... [LABEL l]): a
# guest image of another architecture, with the targets built for USERLAND (a toolchain
# file of cmake/toolchains) in a tree of its own, CMAKE_BINARY_DIR/rig-USERLAND, that
# builds only what the images ask for. Its setup test (label LABEL, default rig) is the
# fixture of the groups that name IMAGE <name>; the cache (kernel, packages, base image) is
# KESTRUND_RIG_WORK/ARCH, shared by every image of that architecture.
function(kestrund_rig_image name)
  cmake_parse_arguments(ARG "" "SETUP;ARCH;USERLAND;LABEL" "TARGETS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL rig)
  endif()
  set(tree ${CMAKE_BINARY_DIR}/rig-${ARG_USERLAND})
  set(work ${KESTRUND_RIG_WORK}/${ARG_ARCH})
  # The programs' places in that tree: where the host tree has them.
  set(programs "")
  foreach(t ${ARG_TARGETS})
    get_target_property(dir ${t} BINARY_DIR)
    get_target_property(out ${t} OUTPUT_NAME)
    if(NOT out)
      set(out ${t})
    endif()
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${dir}/${out})
    list(APPEND programs ${tree}/${rel})
  endforeach()
  string(REPLACE ";" " " targets "${ARG_TARGETS}")
  string(REPLACE ";" " " cmake_args "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE};${KESTRUND_RIG_GUEST_CMAKE_ARGS}")
  add_test(NAME ${ARG_SETUP} COMMAND ${KESTRUND_RIG_SRC}/prepare.sh ${work} ${programs})
  # One build at a time in a tree, one base image at a time in a cache.
  set_tests_properties(${ARG_SETUP} PROPERTIES
    LABELS ${ARG_LABEL}
    FIXTURES_SETUP rig-${name}
    RESOURCE_LOCK "rig-tree-${ARG_USERLAND};rig-work-${ARG_ARCH}"
    TIMEOUT 2400
    ENVIRONMENT "RIG_ARCH=${ARG_ARCH};RIG_IMAGE=${name};RIG_GUEST_BUILD=${PROJECT_SOURCE_DIR} ${tree} ${PROJECT_SOURCE_DIR}/cmake/toolchains/${ARG_USERLAND}.cmake ${targets};RIG_GUEST_CMAKE_ARGS=${cmake_args}")
  set_property(GLOBAL PROPERTY KESTRUND_RIG_IMAGE_${name}_FIXTURE rig-${name})
  set_property(GLOBAL PROPERTY KESTRUND_RIG_IMAGE_${name}_WORK ${work})
endfunction()
