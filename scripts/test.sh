#!/usr/bin/env bash
# Builds and runs every test: once plainly, once under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Windows builds: preset win64 under wine64 (the full
# set) and preset win32, the deliverables, under wine32 (a smoke set); then each fuzz target
# for 30 s. Ends with one summary (scripts/summary.sh): a line per suite with its full log,
# the failed tests, and "N passed, M failed" as the last line; exits 0 only when all passed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD
scripts/deps.sh --quiet || exit 1

jobs=$(nproc)
results=$root/build-test-results
rm -rf "$results"
mkdir -p "$results"

# suite ORDER NAME LOG: the suite the next steps record into ($rec) and log to ($log).
suite() {
  rec=$results/$1-$2 log=$root/$3
  mkdir -p "$(dirname "$log")"
  : >"$log"
  echo "log $log" >"$rec"
}

# built WHAT CMD...: runs a build step, its output on the terminal and in the log; a
# failure is recorded as the suite's. configured WHAT CMD...: the same with the output in
# the log alone, and its end on the terminal when it fails.
built() {
  local what=$1
  shift
  "$@" 2>&1 | tee -a "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] && return 0
  echo "fail ($what failed)" >>"$rec"
  return 1
}
configured() {
  local what=$1 from
  shift
  from=$(wc -l <"$log")
  "$@" >>"$log" 2>&1 && return 0
  tail -n +"$((from + 1))" "$log" | tail -n 30
  echo "fail ($what failed)" >>"$rec"
  return 1
}

# tests ARGS...: ctest with one short line per test, its whole output in the log. A test
# that fails runs once more (the end-to-end timing checks share the machine with every
# other test); one that fails twice is a failure, and the log keeps both runs.
tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure --repeat until-pass:2 "$@" 2>&1 | tee -a "$log" |
    awk -v records="$rec" -f scripts/ctest-lines.awk
}

# split_out FROM TO REGEX: moves the results of the tests named so to another suite.
split_out() {
  grep -E "^(pass|fail|skip) ($3)" "$1" >>"$2" || true
  grep -vE "^(pass|fail|skip) ($3)" "$1" >"$1.rest" || true
  mv "$1.rest" "$1"
}

for variant in plain sanitize; do
  dir="build-test-$variant"
  flags=(-DCMAKE_BUILD_TYPE=Debug -DTILLKICK_GUI=ON -DTILLKICK_TESTS=ON)
  # The q35 guest runs the plain build only: a minute of emulation is enough once.
  if [ "$variant" = sanitize ]; then
    flags+=(-DTILLKICK_SANITIZE=ON -DTILLKICK_QEMU_TEST=OFF)
    suite 04 sanitized "$dir/suite.log"
  else
    flags+=(-DTILLKICK_QEMU_TEST=ON)
    # piuparts makes its bookworm chroot from the archive apt installs from (as root).
    mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' \
      2>/dev/null | awk '$2 == "bookworm" { print $1; exit }')
    [ "$(id -u)" -ne 0 ] || [ -z "$mirror" ] || flags+=(-DTILLKICK_PIUPARTS_MIRROR="$mirror")
    suite 01 plain "$dir/suite.log"
  fi
  echo "== $variant build (log: $log)"
  configured "the configuration" cmake -S . -B "$dir" -G Ninja "${flags[@]}" &&
    built "the build" cmake --build "$dir" -j "$jobs" &&
    { echo "== $variant tests"; tests --test-dir "$dir" -j "$jobs"; }
  if [ "$variant" = plain ]; then
    # The package test and the emulated board count as suites of their own.
    echo "log $log" >"$results/02-package"
    echo "log $log" >"$results/03-q35"
    split_out "$results/01-plain" "$results/02-package" 'package\.'
    split_out "$results/01-plain" "$results/03-q35" 'qemu\.'
  fi
done

suite 05 wine64 build-win64/suite.log
echo "== win64 build (log: $log)"
configured "the configuration" cmake --preset win64 &&
  built "the build" cmake --build --preset win64 &&
  { echo "== win64 tests (wine64)"; tests --preset win64; }

suite 06 wine32 build-win32/suite.log
echo "== win32 build (the deliverables) and smoke tests (wine32) (log: $log)"
if configured "the configuration" cmake --preset win32 && built "the build" cmake --build --preset win32; then
  if built "making 32-bit programs run (scripts/wine32.sh)" scripts/wine32.sh; then
    tests --preset win32
  else
    echo "32-bit Windows programs cannot run here" >&2
  fi
fi

suite 07 fuzz build-fuzz/suite.log
echo "== fuzzing (log: $log)"
tests/fuzz/run.sh 30 >>"$log" 2>&1
# One result per target, from its record line (target=NAME ... crashes=N ...).
awk -v records="$rec" '$1 ~ /^target=/ {
    t = substr($1, 8) "_fuzz"; c = -1
    for (i = 2; i <= NF; i++) if ($i ~ /^crashes=/) c = substr($i, 9) + 0
    ok = c == 0
    printf "  %-7s %s\n", ok ? "ok" : "FAILED", t
    print (ok ? "pass " t : "fail " t " (a crash, see build-fuzz/artifacts/)") >>records
  }' "$log"
grep -E '^FAIL|ERROR|SUMMARY' "$log" | head -n 20 || true

scripts/summary.sh "$results"
