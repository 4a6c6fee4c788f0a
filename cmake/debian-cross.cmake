# What the Debian cross builds share, included by the toolchain file of each
# target after it has set:
#   POCKET_SERVE_TRIPLET   the cross compiler's prefix (arm-linux-gnueabihf)
#   CMAKE_SYSTEM_PROCESSOR
#   POCKET_SERVE_QEMU      the user-mode emulator that runs its programs
#   POCKET_SERVE_OUT       the folder below the project root that holds the
#                          target's sysroot (build-armhf)
# The add-on needs nothing but the cross compiler. Target libraries that the
# compiler lacks (PCRE2 for the unit tests, and a Node.js to run the add-on)
# come from Debian's packages for the target unpacked into the sysroot, which
# scripts/checks/arm.sh fills; programs built here run through the emulator with
# that sysroot as their root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${POCKET_SERVE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${POCKET_SERVE_TRIPLET}-g++)

set(POCKET_SERVE_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../${POCKET_SERVE_OUT}/sysroot"
    CACHE PATH "Folder holding the target's unpacked Debian packages")
get_filename_component(POCKET_SERVE_SYSROOT "${POCKET_SERVE_SYSROOT}" ABSOLUTE)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES POCKET_SERVE_SYSROOT)

# No GoogleTest for the target is installed: build it from the host's
# sources, which are architecture independent.
set(POCKET_SERVE_GTEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest sources to build along with the unit tests")

set(CMAKE_CROSSCOMPILING_EMULATOR ${POCKET_SERVE_QEMU} -L "${POCKET_SERVE_SYSROOT}")

set(CMAKE_FIND_ROOT_PATH "${POCKET_SERVE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${POCKET_SERVE_SYSROOT}/usr/lib/${POCKET_SERVE_TRIPLET}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${POCKET_SERVE_SYSROOT}")
