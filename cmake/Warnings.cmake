# Compile options shared by every target of the project.
set(KESTRUND_SANITIZE_FLAGS "")
if(KESTRUND_SANITIZE STREQUAL "address")
  set(KESTRUND_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(KESTRUND_SANITIZE STREQUAL "thread")
  set(KESTRUND_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KESTRUND_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KESTRUND_SANITIZE must be empty, address or thread")
endif()
if(KESTRUND_SANITIZE_FLAGS)
  # Applied globally so gtest's main and every test binary agree.
  add_compile_options(${KESTRUND_SANITIZE_FLAGS})
  add_link_options(${KESTRUND_SANITIZE_FLAGS})
endif()
# Fuzz builds instrument every target for coverage, so that the fuzzers see
# the paths they take through the libraries, not only through their own file.
if(KESTRUND_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

# Warnings are errors in every build. A packager building with a newer
# compiler than the tree was checked with can pass -DKESTRUND_WERROR=OFF.
option(KESTRUND_WERROR "Treat compiler warnings as errors" ON)
set(KESTRUND_WARNING_FLAGS -Wall -Wextra)
if(KESTRUND_WERROR)
  list(APPEND KESTRUND_WARNING_FLAGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND KESTRUND_WARNING_FLAGS -Wthread-safety)
endif()
# gcc 12 at -O2/-O3 reports std::string concatenation inside libstdc++ as an
# overlapping memcpy (gcc bug 105329): off for those compilers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KESTRUND_WARNING_FLAGS -Wno-restrict)
endif()

# kestrund_warnings(target): the warning set alone, for test helpers, rig
# tools and benchmarks that are not daemon code.
function(kestrund_warnings target)
  target_compile_options(${target} PRIVATE ${KESTRUND_WARNING_FLAGS})
endfunction()

# Daemon libraries: subsystems append their library to this list.
set(KESTRUND_DAEMON_LIBS "" CACHE INTERNAL "")

function(kestrund_target_options target)
  kestrund_warnings(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# kestrund_library(name SOURCES ... DEPS ...): one library per subsystem.
function(kestrund_library name)
  cmake_parse_arguments(ARG "DAEMON" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  kestrund_target_options(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads Kestrund::atomic)
  if(ARG_DAEMON)
    set(KESTRUND_DAEMON_LIBS ${KESTRUND_DAEMON_LIBS} ${name} CACHE INTERNAL "")
  endif()
endfunction()

# The binaries of the tests labelled threaded: the TSan build makes only these
# (and the rig's programs), since it runs nothing else.
add_custom_target(kestrund_threaded_tests)

# kestrund_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT seconds]): a
# gtest binary under CTest, each of its tests with a time-out (300 s unless
# given) so that a hung test fails instead of holding the run until CI's own
# limit ends it.
function(kestrund_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  kestrund_warnings(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestrund_test_support GTest::gtest GTest::gtest_main
    Threads::Threads Kestrund::atomic)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if("threaded" IN_LIST ARG_LABELS)
    add_dependencies(kestrund_threaded_tests ${name})
  endif()
  # A cross build lists a binary's tests when CTest runs, under the
  # emulator, so that building for a target needs no emulator at all.
  if(CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
  # gtest_discover_tests keeps only the first word of a list-valued property,
  # so the labels (and the time-out beside them) are set after discovery from
  # a script of our own.
  set(_labels ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${_labels} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\" TIMEOUT ${ARG_TIMEOUT})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels})
endfunction()
