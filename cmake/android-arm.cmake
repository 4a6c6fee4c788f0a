# Cross build for Android on 32-bit ARM (armeabi-v7a; Node's process.arch
# "arm"), with the Android NDK that ANDROID_NDK (or ANDROID_NDK_HOME) names;
# see android-ndk.cmake.
set(ANDROID_ABI armeabi-v7a CACHE STRING "Android ABI")
include(${CMAKE_CURRENT_LIST_DIR}/android-ndk.cmake)
