#!/usr/bin/env bash
# Builds everything and opens the program on the simulated board.
#   scripts/run.sh [kr50|kr40]
# The run directory (run/<profile>/) holds the simulated board's WinIo32.dll, its board
# description WinIo32.sys and, for KR50, an optional CONFIG.INI: edit them and run again.
set -euo pipefail
cd "$(dirname "$0")/.."
profile="${1:-kr50}"
case "$profile" in kr50|kr40) ;; *) echo "usage: $0 [kr50|kr40]" >&2; exit 2 ;; esac

# Only what the window needs; scripts/test.sh installs the rest.
scripts/deps.sh --quiet window
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILLKICK_GUI=ON -DTILLKICK_TESTS=OFF >/dev/null
cmake --build build --target tillkick_kr50 tillkick_kr40 WinIo32

rundir="run/$profile"
mkdir -p "$rundir"
# Replaced by rename, never written over: a program still running there has the old file
# mapped, and a copy over it would change its code under its feet.
cp build/drivers/simboard/WinIo32.dll "$rundir/.WinIo32.dll.new"
mv -f "$rundir/.WinIo32.dll.new" "$rundir/WinIo32.dll"
[ -f "$rundir/WinIo32.sys" ] || cp drivers/simboard/example/WinIo32.sys "$rundir/"

if [ -z "${DISPLAY:-}" ]; then
  echo "No display: run it under a virtual X server (package xvfb) with: xvfb-run -a $0 $profile"
  exit 1
fi
cd "$rundir"
exec ../../build/"$profile"/TillKick
