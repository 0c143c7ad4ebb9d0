# Debian 12 cross build for arm64: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
set(KESTRUND_CROSS_TRIPLET aarch64-linux-gnu)
set(KESTRUND_CROSS_PROCESSOR aarch64)
set(KESTRUND_CROSS_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
