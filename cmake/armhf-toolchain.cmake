# Cross build for 32-bit ARM Linux with hardware floating point (armhf), with
# Debian's cross compiler. Target libraries that the cross compiler lacks
# (PCRE2 for the unit tests, and a Node.js to run the add-on) come from
# Debian's armhf packages unpacked into a sysroot; scripts/arm.sh fills it.
# Programs built here run through qemu-arm with that sysroot as their root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Only notes that argument passing changed in GCC 7.1, which no part of this
# build mixes with older code.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

set(POCKET_SERVE_ARMHF_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-armhf/sysroot"
    CACHE PATH "Folder holding the unpacked armhf packages")
get_filename_component(POCKET_SERVE_ARMHF_SYSROOT "${POCKET_SERVE_ARMHF_SYSROOT}" ABSOLUTE)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES POCKET_SERVE_ARMHF_SYSROOT)

# No GoogleTest for armhf is installed: build it from the host's sources,
# which are architecture independent.
set(POCKET_SERVE_GTEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest sources to build along with the unit tests")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L "${POCKET_SERVE_ARMHF_SYSROOT}")

set(CMAKE_FIND_ROOT_PATH "${POCKET_SERVE_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${POCKET_SERVE_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${POCKET_SERVE_ARMHF_SYSROOT}")
