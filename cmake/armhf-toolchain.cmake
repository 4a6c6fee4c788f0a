# Cross build for 32-bit ARM Linux with hardware floating point (armhf), with
# Debian's cross compiler (g++-arm-linux-gnueabihf); tested under qemu-arm.
set(POCKET_SERVE_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(POCKET_SERVE_QEMU qemu-arm)
set(POCKET_SERVE_OUT build-armhf)
# Only notes that argument passing changed in GCC 7.1, which no part of this
# build mixes with older code.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
