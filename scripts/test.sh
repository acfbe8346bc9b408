#!/usr/bin/env bash
# Builds and runs every test: once plainly, once under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Windows builds: preset win64 under wine64 (the full
# set) and preset win32, the deliverables, under wine32 (a smoke set); then each fuzz target
# for 30 s.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
status=0
for variant in plain sanitize; do
  dir="build-test-$variant"
  flags=(-DCMAKE_BUILD_TYPE=Debug -DTILLKICK_GUI=ON -DTILLKICK_TESTS=ON)
  # The q35 guest runs the plain build only: a minute of emulation is enough once.
  if [ "$variant" = sanitize ]; then flags+=(-DTILLKICK_SANITIZE=ON -DTILLKICK_QEMU_TEST=OFF)
  else flags+=(-DTILLKICK_QEMU_TEST=ON); fi
  echo "== $variant build"
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $variant tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=1
done

echo "== win64 build"
cmake --preset win64 >/dev/null
cmake --build --preset win64
echo "== win64 tests (wine64)"
ctest --preset win64 || status=1

echo "== win32 build (the deliverables) and smoke tests (wine32)"
cmake --preset win32 >/dev/null
cmake --build --preset win32
if scripts/wine32.sh; then
  ctest --preset win32 || status=1
else
  echo "32-bit Windows programs cannot run here" >&2
  status=1
fi

echo "== fuzzing"
tests/fuzz/run.sh 30 || status=1
exit $status
