# Runs inside cmake --install (CMAKE_INSTALL_PREFIX and DESTDIR are the
# install's); the KESTRUND_UNIT_* variables come from dist/CMakeLists.txt.
set(KESTRUND_SBIN_DIR "${CMAKE_INSTALL_PREFIX}/sbin")
if(NOT KESTRUND_UNIT_DIR)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(KESTRUND_UNIT_DIR /lib/systemd/system)
  else()
    set(KESTRUND_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  endif()
endif()
configure_file("${KESTRUND_UNIT_TEMPLATE}" "${KESTRUND_UNIT_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${KESTRUND_UNIT_DIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${KESTRUND_UNIT_OUTPUT}")
