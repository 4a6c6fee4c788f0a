# Cross build for 64-bit ARM Linux (arm64, aarch64), with Debian's cross
# compiler (g++-aarch64-linux-gnu); tested under qemu-aarch64.
set(POCKET_SERVE_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(POCKET_SERVE_QEMU qemu-aarch64)
set(POCKET_SERVE_OUT build-arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
