# Debian 12 cross build for s390x: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x.cmake
set(KESTRUND_CROSS_TRIPLET s390x-linux-gnu)
set(KESTRUND_CROSS_PROCESSOR s390x)
set(KESTRUND_CROSS_QEMU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
