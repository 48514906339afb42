# Cross-compiling for 64-bit Windows with mingw-w64 (Debian's g++-mingw-w64-x86-64, POSIX threads flavour).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QV3_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QV3_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV3_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QV3_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QV3_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ZLIB_USE_STATIC_LIBS ON)
# Programs run under wine when ctest or a build step needs them.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# Every program, the test programs too, runs without the compiler's DLLs beside it: wine finds only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
