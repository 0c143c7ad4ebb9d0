# Debian 12 cross build for mipsel: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mipsel.cmake
set(KESTRUND_CROSS_TRIPLET mipsel-linux-gnu)
set(KESTRUND_CROSS_PROCESSOR mips)
set(KESTRUND_CROSS_QEMU mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
