# Cross build for Android on 32-bit ARM (armeabi-v7a; Node's process.arch
# "arm"), with the Android NDK that ANDROID_NDK_HOME names.
set(ANDROID_ABI armeabi-v7a CACHE STRING "Android ABI")
include(${CMAKE_CURRENT_LIST_DIR}/android-ndk.cmake)
