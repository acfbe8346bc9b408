# 32-bit Windows programs: the deliverables, for a board's own 32-bit port library. They
# load on Windows XP SP3 and later: the win32 thread model, because the POSIX one's thread
# library imports GetTickCount64 (Vista and later); and our code sees only what XP has.
set(TILLKICK_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TILLKICK_THREAD_MODEL win32)
set(TILLKICK_WINDOWS_VERSION 0x0501)
# The 32-bit loader; on a kernel without 32-bit x86 support it runs through qemu-i386
# (scripts/wine32.sh).
set(TILLKICK_WINE /usr/lib/wine/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
