# What the Android builds share, included by the toolchain file of each ABI
# after it has set ANDROID_ABI: the NDK's own toolchain file, from the NDK
# that ANDROID_NDK names (else the environment's ANDROID_NDK_HOME), at API
# level 24 (Android 7.0) and with the C++ runtime linked in (c++_static), so
# that the add-on needs no libc++_shared.so beside it. API 24 is the floor of
# the Android apps that embed Node; below it, on 32-bit ARM, the C library's
# headers hide some of the 64-bit file offset calls that _FILE_OFFSET_BITS=64
# selects.
if(NOT ANDROID_NDK AND DEFINED ENV{ANDROID_NDK_HOME})
  set(ANDROID_NDK "$ENV{ANDROID_NDK_HOME}")
endif()
if(NOT ANDROID_NDK OR NOT EXISTS "${ANDROID_NDK}/build/cmake/android.toolchain.cmake")
  message(FATAL_ERROR "ANDROID_NDK (or the environment's ANDROID_NDK_HOME) must name an Android NDK "
                      "(a folder holding build/cmake/android.toolchain.cmake)")
endif()
set(ANDROID_NDK "${ANDROID_NDK}" CACHE PATH "The Android NDK")
# The checks CMake compiles in projects of their own read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ANDROID_NDK)
set(ANDROID_PLATFORM 24 CACHE STRING "Minimum Android API level")
set(ANDROID_STL c++_static CACHE STRING "C++ runtime")
include("${ANDROID_NDK}/build/cmake/android.toolchain.cmake")
