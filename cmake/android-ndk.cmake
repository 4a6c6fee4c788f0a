# What the Android builds share, included by the toolchain file of each ABI
# after it has set ANDROID_ABI: the NDK's own toolchain file, from the NDK
# that ANDROID_NDK_HOME names, at API level 21 (Android 5.0), the first with
# accept4, and with the C++ runtime linked in (c++_static), so that the
# add-on needs no libc++_shared.so beside it.
if(NOT DEFINED ENV{ANDROID_NDK_HOME} OR NOT EXISTS "$ENV{ANDROID_NDK_HOME}/build/cmake/android.toolchain.cmake")
  message(FATAL_ERROR "ANDROID_NDK_HOME must name an Android NDK (a folder holding build/cmake/android.toolchain.cmake)")
endif()
set(ANDROID_PLATFORM 21 CACHE STRING "Minimum Android API level")
set(ANDROID_STL c++_static CACHE STRING "C++ runtime")
include("$ENV{ANDROID_NDK_HOME}/build/cmake/android.toolchain.cmake")
