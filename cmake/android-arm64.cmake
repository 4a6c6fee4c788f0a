# Cross build for Android on 64-bit ARM (arm64-v8a; Node's process.arch
# "arm64"), with the Android NDK that ANDROID_NDK (or ANDROID_NDK_HOME)
# names; see android-ndk.cmake.
set(ANDROID_ABI arm64-v8a CACHE STRING "Android ABI")
include(${CMAKE_CURRENT_LIST_DIR}/android-ndk.cmake)
