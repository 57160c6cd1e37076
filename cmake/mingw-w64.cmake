# Cross-builds for 64-bit Windows with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64-posix) and runs the programs it builds, tests
# included, under Wine (Debian's wine64).
#
# Wine keeps its state in a prefix of its own under the build folder, made
# on first use, so a build never touches the user's ~/.wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NATJOIN_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix compilers use POSIX threads, which GoogleTest builds on.
set(CMAKE_C_COMPILER ${NATJOIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NATJOIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NATJOIN_MINGW_TRIPLE}-windres)

# Libraries and packages come from the MinGW tree only, never from the
# build machine's own (its GoogleTest is built for Linux).
set(CMAKE_FIND_ROOT_PATH /usr/${NATJOIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(NATJOIN_WINE NAMES wine64 wine PATHS /usr/lib/wine
             DOC "Wine, to run the Windows programs this build makes")
find_program(NATJOIN_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine
             DOC "Wine's server, which the tests keep running while they run")
set(NATJOIN_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
if(NATJOIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${NATJOIN_WINE_PREFIX} ${NATJOIN_WINE})
endif()
