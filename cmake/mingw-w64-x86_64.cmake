# Cross-compiles for 64-bit Windows with mingw-w64, and runs what it builds
# under Wine. The names are Debian's; each is a cache variable, so another
# distribution's take -D: Fedora's mingw64-gcc-c++, for one, with
#   -DHELLO_MINGW_SUFFIX= -DHELLO_MINGW_ROOT=/usr/x86_64-w64-mingw32/sys-root/mingw
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HELLO_MINGW_PREFIX x86_64-w64-mingw32 CACHE STRING "What the toolchain's tools are named after")
# The posix thread model: GoogleTest needs std::mutex, which Debian's win32
# model lacks. Linked statically, it adds no DLL.
set(HELLO_MINGW_SUFFIX -posix CACHE STRING "What follows the compilers' names")
set(HELLO_MINGW_ROOT /usr/${HELLO_MINGW_PREFIX} CACHE PATH "Where the target's headers and libraries are")

set(CMAKE_C_COMPILER ${HELLO_MINGW_PREFIX}-gcc${HELLO_MINGW_SUFFIX} CACHE FILEPATH "C compiler")
set(CMAKE_CXX_COMPILER ${HELLO_MINGW_PREFIX}-g++${HELLO_MINGW_SUFFIX} CACHE FILEPATH "C++ compiler")
set(CMAKE_RC_COMPILER ${HELLO_MINGW_PREFIX}-windres CACHE FILEPATH "Resource compiler")

set(CMAKE_FIND_ROOT_PATH ${HELLO_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(HELLO_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(HELLO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${HELLO_WINE}")
endif()
