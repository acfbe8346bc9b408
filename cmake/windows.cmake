# Windows builds (mingw-w64 toolchain files): run the built programs under Wine.
if(TILLKICK_SANITIZE)
  message(FATAL_ERROR "The sanitizers are not available in the mingw-w64 builds")
endif()
if(NOT TILLKICK_WINE)
  message(FATAL_ERROR "The toolchain file names no Wine loader (TILLKICK_WINE)")
endif()

# The programs' manifest.
enable_language(RC)

# The oldest Windows our own code is for: a call of a newer function does not compile.
if(TILLKICK_WINDOWS_VERSION)
  add_compile_definitions(_WIN32_WINNT=${TILLKICK_WINDOWS_VERSION}
                          WINVER=${TILLKICK_WINDOWS_VERSION})
endif()

# ctest and the GoogleTest discovery run every test program through this, in a Wine
# prefix of the build tree.
set(TILLKICK_WINE_RUN ${CMAKE_SOURCE_DIR}/tests/win32/wine.sh ${CMAKE_BINARY_DIR}/wineprefix
    ${TILLKICK_WINE})
set(CMAKE_CROSSCOMPILING_EMULATOR ${TILLKICK_WINE_RUN})
# Wine maps the Unix root to this drive; a program under Wine opens a build path through it.
set(TILLKICK_WINE_ROOT "Z:")

# Where every program start is slow (wine32 through qemu-i386: 2-4 s), the tests are a smoke
# set: the release faults in one run of the headless suite, and a few end-to-end checks.
option(TILLKICK_SLOW_STARTS "Run only the smoke set of the Windows tests" OFF)
