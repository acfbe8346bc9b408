# Shared part of the mingw-w64 toolchain files: the including file sets TILLKICK_MINGW_TRIPLE,
# CMAKE_SYSTEM_PROCESSOR, TILLKICK_THREAD_MODEL (the compiler's suffix) and TILLKICK_WINE
# (the Wine loader that runs its programs here).
set(CMAKE_SYSTEM_NAME Windows)

# -static links the compiler's runtime in, so no extra DLL ships.
set(CMAKE_C_COMPILER ${TILLKICK_MINGW_TRIPLE}-gcc-${TILLKICK_THREAD_MODEL})
set(CMAKE_CXX_COMPILER ${TILLKICK_MINGW_TRIPLE}-g++-${TILLKICK_THREAD_MODEL})
set(CMAKE_RC_COMPILER ${TILLKICK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TILLKICK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A program folder needs no compiler DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
