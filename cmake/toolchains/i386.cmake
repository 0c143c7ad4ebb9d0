# Debian 12 cross build for i386: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i386.cmake
set(KESTRUND_CROSS_TRIPLET i686-linux-gnu)
set(KESTRUND_CROSS_MULTIARCH i386-linux-gnu)
set(KESTRUND_CROSS_PROCESSOR i686)
set(KESTRUND_CROSS_QEMU i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
