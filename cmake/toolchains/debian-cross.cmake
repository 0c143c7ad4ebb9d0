# Shared part of the cross toolchain files: Debian's cross compilers
# (crossbuild-essential-ARCH) and the multiarch -dev packages of the target
# (libfoo-dev:ARCH), which install into the host's own /usr. The file that
# includes this one sets KESTRUND_CROSS_TRIPLET (the compilers' prefix),
# KESTRUND_CROSS_PROCESSOR, KESTRUND_CROSS_QEMU (qemu-user's name for the
# target) and, where it is not the compilers' prefix, KESTRUND_CROSS_MULTIARCH
# (the multiarch directory's name: i386-linux-gnu beside i686-linux-gnu-gcc).
if(NOT KESTRUND_CROSS_MULTIARCH)
  set(KESTRUND_CROSS_MULTIARCH ${KESTRUND_CROSS_TRIPLET})
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KESTRUND_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${KESTRUND_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRUND_CROSS_TRIPLET}-g++)
# Libraries and CMake package files of the target are under
# /usr/lib/MULTIARCH; headers are shared in /usr/include.
set(CMAKE_LIBRARY_ARCHITECTURE ${KESTRUND_CROSS_MULTIARCH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config reads the target's .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KESTRUND_CROSS_MULTIARCH}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Tests run under qemu-user where it is installed. "-L /" takes the loader
# and libraries from the multiarch directories the -dev packages filled;
# the cross sysroot (/usr/TRIPLET) holds a libc of its own, which the
# multiarch libraries must not meet in one process.
find_program(KESTRUND_CROSS_QEMU_PROGRAM qemu-${KESTRUND_CROSS_QEMU})
if(KESTRUND_CROSS_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUND_CROSS_QEMU_PROGRAM} -L /)
endif()
