#!/usr/bin/env bash
# Builds one program and opens it on the simulated board.
#   scripts/run.sh [PROFILE]    kr50 (the default), kr40: a profile's file in profiles/
# The run directory (run/<profile>/) holds the simulated board's WinIo32.dll, its board
# description WinIo32.sys and, for KR50, an optional CONFIG.INI: edit them and run again.
# Without a display the window runs on a virtual X server: "Send Signal" is clicked once,
# what the window shows is printed, a screenshot is saved beside the build, and the exit
# code is the verdict's (0 PASS, 1 FAIL).
set -euo pipefail
cd "$(dirname "$0")/.."
profile="${1:-kr50}"
# The deliverables are the files of profiles/ (profiles/list.cmake, which the build also
# writes to build/profiles.list); this is checked before anything is built.
if [[ ! "$profile" =~ ^[a-z0-9_]+$ ]] || [ "$profile" = all ] || [ ! -f "profiles/$profile.cpp" ]; then
  names=$(cd profiles && for f in *.cpp; do [ "$f" = all.cpp ] || printf '%s|' "${f%.cpp}"; done)
  echo "usage: $0 [${names%|}]" >&2
  exit 2
fi
shot="build/window-$profile.png"

# Only what the window needs; scripts/test.sh installs the rest. Without a display, one
# install for both groups: the second one during the build gained nothing measurable
# (bench/RESULTS.md).
groups=(window)
headless=0
if [ -z "${DISPLAY:-}" ]; then
  echo "No display: running ${profile^^} on a virtual X server, clicking \"Send Signal\" once"
  groups+=(headless)
  headless=1
fi
scripts/deps.sh --quiet "${groups[@]}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILLKICK_GUI=ON -DTILLKICK_TESTS=OFF >/dev/null
cmake --build build --target "tillkick_$profile" WinIo32

rundir="run/$profile"
mkdir -p "$rundir"
# Replaced by rename, never written over: a program still running there has the old file
# mapped, and a copy over it would change its code under its feet.
cp build/drivers/simboard/WinIo32.dll "$rundir/.WinIo32.dll.new"
mv -f "$rundir/.WinIo32.dll.new" "$rundir/WinIo32.dll"
[ -f "$rundir/WinIo32.sys" ] || cp drivers/simboard/example/WinIo32.sys "$rundir/"

if [ $headless = 1 ]; then
  exec scripts/headless.sh "build/$profile/TillKick" "$rundir" "$profile" "$shot" \
    "build/headless-$profile.log"
fi
cd "$rundir"
exec ../../build/"$profile"/TillKick
