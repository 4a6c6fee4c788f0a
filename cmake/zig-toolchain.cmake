# Cross build of a shipped Linux add-on with zig's C++ compiler, whose
# commands scripts/zig.js writes, each fixed to one target's triple, glibc
# release and CPU, into the folder POCKET_SERVE_ZIG_TOOLS (c++, ar, ranlib).
# POCKET_SERVE_ZIG_PROCESSOR is the target's processor as CMake names it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${POCKET_SERVE_ZIG_PROCESSOR})
set(CMAKE_CXX_COMPILER ${POCKET_SERVE_ZIG_TOOLS}/c++)
set(CMAKE_AR ${POCKET_SERVE_ZIG_TOOLS}/ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${POCKET_SERVE_ZIG_TOOLS}/ranlib CACHE FILEPATH "Archive indexer")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES POCKET_SERVE_ZIG_TOOLS POCKET_SERVE_ZIG_PROCESSOR)
