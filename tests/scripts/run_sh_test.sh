#!/usr/bin/env bash
# scripts/run.sh where there is no display, as a newcomer runs it: from a copy of the
# tree, without DISPLAY. It must build, click "Send Signal", print "Draw Open" and "PASS",
# exit 0 and leave a screenshot that is the window.
#   run_sh_test.sh SOURCE_DIR
set -euo pipefail
src=$(realpath "$1")
work=$(mktemp -d /tmp/tillkick-run-sh-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tar -C "$src" --exclude=./.git --exclude='./build*' --exclude=./run -cf - . | tar -C "$work" -xf -
rc=0
(cd "$work" && env -u DISPLAY scripts/run.sh kr50) >"$work/out" 2>&1 || rc=$?
cat "$work/out"
[ "$rc" -eq 0 ] || fail "exit code $rc"
head -n 1 "$work/out" | grep -q '^No display: ' || fail "the first line does not say there is no display"
# What the window said, in its order, each on a line of its own.
[ "$(grep -xE 'Draw Open|PASS' "$work/out" | tr '\n' ' ')" = "Draw Open PASS " ] ||
  fail "not \"Draw Open\", then \"PASS\""
shot=$(sed -n 's/^Screenshot of the window: //p' "$work/out")
[ "$shot" = "$work/build/window-kr50.png" ] || fail "screenshot named '$shot'"
[ "$(identify -format '%m %wx%h' "$shot")" = "PNG 363x114" ] || fail "not the window: $(identify "$shot")"
# The window's texts and its logo: many colours, not one.
colours=$(convert "$shot" -format '%k' info:)
[ "$colours" -ge 16 ] || fail "a blank screenshot ($colours colours)"
grep -q '^Closed the window\.$' "$work/out" || fail "the window was not closed"
pgrep -f "$work/build/kr50/TillKick" >/dev/null && fail "the program still runs"
echo "run.sh without a display: ok ($colours colours)"
