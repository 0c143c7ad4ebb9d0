# Debian 12 cross build for armhf: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(KESTRUND_CROSS_TRIPLET arm-linux-gnueabihf)
set(KESTRUND_CROSS_PROCESSOR armv7l)
set(KESTRUND_CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
