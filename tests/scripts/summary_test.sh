#!/usr/bin/env bash
# scripts/test.sh's closing summary on a tiny suite of its own: ctest's lines shortened
# to 80 columns and recorded (scripts/ctest-lines.awk), then scripts/summary.sh over it
# and over a table of other suites.
#   summary_test.sh SOURCE_DIR
set -euo pipefail
src=$(realpath "$1")
work=$(mktemp -d /tmp/tillkick-summary-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

long=params/StartupCase.RunsToTheEnd/kr50_with_autorun_and_autoclose_on_a_board_with_a_long_name
mkdir "$work/suite"
cat >"$work/suite/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(fake NONE)
enable_testing()
add_test(NAME first COMMAND true)
add_test(NAME $long COMMAND true)
add_test(NAME [=[Kinds/Fault.Shows/Throw  # GetParam() = 16-byte object <0D-A4 D1-F8>]=] COMMAND true)
add_test(NAME broken COMMAND sh -c "echo why it broke; exit 1")
add_test(NAME absent COMMAND sh -c "exit 77")
set_tests_properties(absent PROPERTIES SKIP_RETURN_CODE 77)
CMAKE
cmake -S "$work/suite" -B "$work/suite/build" >/dev/null
results=$work/results
mkdir "$results"
echo "log $work/plain.log" >"$results/01-plain"
ctest --test-dir "$work/suite/build" --output-on-failure -j 2 >"$work/plain.log" 2>&1 || true
awk -v records="$results/01-plain" -f "$src/scripts/ctest-lines.awk" "$work/plain.log" >"$work/lines"
cat "$work/lines"

awk 'length($0) > 80 { print "line over 80 columns: " $0; bad = 1 } END { exit bad }' "$work/lines" ||
  fail "long lines"
grep -q ' ok .*  params/Startup.*\.\.\..*_long_name$' "$work/lines" || fail "long name not cut in its middle"
grep -q 'FAILED .*broken$' "$work/lines" || fail "no FAILED line for broken"
grep -q ' ok .*  Kinds/Fault.Shows/Throw$' "$work/lines" || fail "a parameterised test's line"
grep -qx 'why it broke' "$work/lines" || fail "the failed test's output was dropped"
! grep -q 'tests passed\|Start \|The following' "$work/lines" || fail "ctest's own summary kept"
[ "$(sort "$results/01-plain")" = "$(printf '%s\n' "fail broken (Failed)" "log $work/plain.log" \
  "pass $long" "pass first" "pass Kinds/Fault.Shows/Throw" "skip absent (Skipped)" | sort)" ] || fail "records: $(cat "$results/01-plain")"

# More suites: one passed, one that never ran (its build failed before any test).
printf 'log /x/fuzz.log\npass config_fuzz\npass board_file_fuzz\n' >"$results/07-fuzz"
printf 'log /x/wine32.log\n' >"$results/06-wine32"
rc=0
"$src/scripts/summary.sh" "$results" >"$work/summary" || rc=$?
cat "$work/summary"
[ "$rc" -eq 1 ] || fail "exit code $rc with failures"
[ "$(tail -n 1 "$work/summary")" = "5 passed, 2 failed" ] || fail "last line"
grep -q "^  plain  *3 passed  *1 failed  *1 skipped$" "$work/summary" || fail "plain's line"
grep -q "^ *log: $work/plain.log$" "$work/summary" || fail "plain's log"
grep -q "^ *log: /x/wine32.log$" "$work/summary" || fail "wine32's log"
# The suites in their order, then the failed tests, then the count.
[ "$(sed '/^Failed:$/q' "$work/summary" | grep -oE '^  (plain|wine32|fuzz) ' | tr -d ' ' | tr '\n' ,)" = plain,wine32,fuzz, ] ||
  fail "suites out of order"
sed -n '/^Failed:$/,$p' "$work/summary" | grep -q '^  plain  *broken (Failed)$' || fail "broken not named"
sed -n '/^Failed:$/,$p' "$work/summary" | grep -q '^  wine32  *(no results' || fail "wine32 not named"

# All passed: exit 0, and the count alone as the last line.
rm "$results/01-plain" "$results/06-wine32"
rc=0
"$src/scripts/summary.sh" "$results" >"$work/summary" || rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc when all passed"
[ "$(tail -n 1 "$work/summary")" = "2 passed, 0 failed" ] || fail "last line: $(tail -n 1 "$work/summary")"
! grep -q '^Failed:' "$work/summary" || fail "a Failed list with nothing failed"
echo "summary: ok"
