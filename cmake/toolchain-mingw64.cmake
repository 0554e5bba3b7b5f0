# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix-threads flavour, which
# std::thread needs). Programs are linked statically so that each .exe runs without DLLs beside
# it, and run through wine wherever CMake or CTest would run them (test discovery, ctest).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KVAT_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER ${KVAT_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${KVAT_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${KVAT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KVAT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# wine is only needed to run what was built; the build itself works without it. WINEPREFIX and
# WINEDEBUG come from the environment (scripts/lib/wine.sh sets them up).
find_program(KVAT_WINE NAMES wine wine64)
if(KVAT_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KVAT_WINE})
endif()
