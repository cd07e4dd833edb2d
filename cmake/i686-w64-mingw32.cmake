# 32-bit Windows with Debian's MinGW-w64 cross compiler (g++-mingw-w64-i686), run under Wine where CMake runs
# what it built (tests, test discovery).
#
# The win32 thread model: the driver starts no threads and takes no locks, and this model needs no
# libwinpthread-1.dll, so the DLL imports nothing but KERNEL32 and msvcrt.dll. The compilers are named with
# their thread model, so the choice holds whatever update-alternatives points the plain names at.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(ROOMLINK_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ROOMLINK_MINGW_PREFIX}-gcc-win32)
set(CMAKE_CXX_COMPILER ${ROOMLINK_MINGW_PREFIX}-g++-win32)
set(CMAKE_RC_COMPILER ${ROOMLINK_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${ROOMLINK_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${ROOMLINK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ and GCC run-times go into every binary, so that a bare Windows needs no MinGW DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Wine in a prefix of the build folder's own: 32-bit, quiet, without the .NET and browser installers, and
# created on first use (see the wrapper).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run)
