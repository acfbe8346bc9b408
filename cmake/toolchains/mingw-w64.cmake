# Shared part of the mingw-w64 toolchain files: the including file sets TILLKICK_MINGW_TRIPLE,
# CMAKE_SYSTEM_PROCESSOR and TILLKICK_WINE (the Wine loader that runs its programs here).
set(CMAKE_SYSTEM_NAME Windows)

# The POSIX thread model: GCC 12's win32 model has no std::mutex, which the simulated
# board uses. -static links its thread library in, so no extra DLL ships.
set(CMAKE_C_COMPILER ${TILLKICK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TILLKICK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TILLKICK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TILLKICK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A program folder needs no compiler DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
