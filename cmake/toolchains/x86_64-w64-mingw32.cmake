# 64-bit Windows programs, for fast tests under wine64.
set(TILLKICK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TILLKICK_THREAD_MODEL posix)
# /usr/bin/wine picks the 32-bit loader once wine32 is installed; this one runs PE32+.
set(TILLKICK_WINE /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
