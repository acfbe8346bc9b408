#!/usr/bin/env bash
# End-to-end with a screen reader: the real program on a virtual X server with a window
# manager and the simulated board, in a D-Bus session of its own with the accessibility bus
# and Debian's Orca, keys typed as a user types them. What Orca says is read from its debug
# log and set against the table in orca-speech.txt.
#   orca.sh SCENARIO BUILD_DIR XCLOSE OUT_DIR   (OUT_DIR keeps Orca's log and the program's standard error)
# Every wait is bounded; a scenario that does not finish fails.
set -euo pipefail
scenario=$1 build=$(realpath "$2") xclose=$(realpath "$3") out=$(realpath -m "$4")
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
if [ -z "${TILLKICK_ORCA_SESSION:-}" ]; then
  export TILLKICK_ORCA_SESSION=1
  exec timeout 150 dbus-run-session -- "$0" "$@"
fi

name=orca-$scenario
# shellcheck source=xsession.sh
. "$here/xsession.sh"
log=$work/wire.log
wirelog=$build/wirelog/wirelog
speech=$work/orca.log
pids=()
orca_pid=""
cleanup_all() {
  cp "$speech" "$work/stderr" "$work/openbox.log" "$work/orca.out" "$out/" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Orca will not start while another of the same user runs: the next test waits for none.
  if [ -n "$orca_pid" ]; then
    for _ in $(seq 100); do kill -0 "$orca_pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$orca_pid" 2>/dev/null || true
  fi
  cleanup
}
trap cleanup_all EXIT

case "$scenario" in
  kr50 | kr40) profile=$scenario board="" ;;
  two | no-wm) profile=kr50 board="" ;;
  jammed) profile=kr50 board="jammed=1" ;;
  again) profile=kr50 board="auto_shut_ms=2000" ;;
  alarm) profile=kr50 board="gpio_base=0" ;;
  *) fail "unknown scenario" ;;
esac
# The scenario's lines of the table, in order: a step, then what Orca says after it.
mapfile -t lines < <(awk -v s="$scenario" '$1 == s { $1 = ""; sub(/^ +/, ""); print }' \
  "$here/orca-speech.txt")
[ ${#lines[@]} -gt 0 ] || fail "no lines for $scenario in orca-speech.txt"

# Orca keeps its settings under HOME. Orca finishes its own start only once an application
# is on the bus, so the program starts after it.
# shellcheck source=orca-home.sh
. "$here/orca-home.sh"
start_xvfb
exec 3>&-
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
pids+=($!)
deadline=$((SECONDS + 30))
until xprop -root AT_SPI_BUS 2>/dev/null | grep -q '= "' || [ $SECONDS -ge $deadline ]; do
  sleep 0.05
done
xprop -root AT_SPI_BUS | grep -q '= "' || fail "the accessibility bus did not start"
orca_home "$work/home"
pids+=("$speechd_pid")
# The window manager gives a new window the focus; without one the program does.
# It says when it has started, its keys (Alt+Tab) taken: a loaded machine can take seconds.
if [ "$scenario" != no-wm ]; then
  openbox --startup "touch $work/wm-ready" >"$work/openbox.log" 2>&1 &
  pids+=($!)
  deadline=$((SECONDS + 30))
  until [ -e "$work/wm-ready" ] || [ $SECONDS -ge $deadline ]; do sleep 0.05; done
  [ -e "$work/wm-ready" ] || fail "openbox did not start: $(cat "$work/openbox.log")"
fi
sleep 0.5
deadline=$((SECONDS + 10))
while pgrep -u "$(id -u)" -x orca >/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
! pgrep -u "$(id -u)" -x orca >/dev/null || fail "another Orca of this user runs: $(pgrep -a -u "$(id -u)" -x orca)"
orca --debug-file="$speech" >"$work/orca.out" 2>&1 &
orca_pid=$!
disown "$orca_pid"  # ended by the clean-up, which says nothing of it
pids+=($!)
sleep 3
said() { grep -a "SPEECH OUTPUT: '" "$speech" | sed "s/^.*SPEECH OUTPUT: '//; s/'.*$//"; }
# expect STEP FROM-LINE PHRASES: the phrases, in order, among what Orca said since that
# line of its speech; "!" phrases not at all, in the step's time.
expect() {
  local step=$1 from=$2 phrases=$3 p line=0 got
  local deadline=$((SECONDS + 20))  # by the clock: Orca is slow on a loaded machine
  IFS='|' read -r -a want <<<"$phrases"
  for p in "${want[@]}"; do
    [ "${p:0:1}" = "!" ] && continue
    while :; do
      got=$(said | tail -n +$((from + 1)) | awk -v p="$p" -v l="$line" 'NR > l && index($0, p) { print NR; exit }')
      [ -n "$got" ] && { line=$got; break; }
      [ $SECONDS -lt $deadline ] || fail "after $step Orca did not say \"$p\"; it said: $(said | tail -n +$((from + 1)) | tr '\n' '|')"
      sleep 0.05
    done
  done
  for p in "${want[@]}"; do
    [ "${p:0:1}" = "!" ] || continue
    sleep 1
    ! said | tail -n +$((from + 1)) | grep -qF "${p:1}" || fail "after $step Orca said \"${p:1}\""
  done
  echo "$step: $(said | tail -n +$((from + 1)) | tr '\n' '|')"
}

# start_in DIR PROFILE BOARD: the program in DIR, on a simulated board of its own with the
# settings BOARD, logging to DIR/wire.log; its standard error in DIR/stderr.
start_in() {
  mkdir -p "$1"
  (
    cd "$1"
    cp "$build/drivers/simboard/WinIo32.dll" .
    printf '[board]\nlog=%s\n%s\n' "$1/wire.log" "$3" >WinIo32.sys
    exec env --default-signal=INT,QUIT "$build/$2/TillKick" 2>"$1/stderr"
  ) &
}
start_in "$work" "$profile" "$board"
prog_pid=$!
deadline=$((SECONDS + 45))  # by the clock: Orca's start is slow on a loaded machine
until grep -q "SPEECH OUTPUT: 'Screen reader on.'" "$speech" 2>/dev/null || [ $SECONDS -ge $deadline ]; do
  sleep 0.05
done
grep -q "SPEECH OUTPUT: 'Screen reader on.'" "$speech" 2>/dev/null ||
  fail "Orca did not start: $(cat "$work/orca.out")"
# A second window, of the other profile, in a folder and on a board of its own.
second_pid=""
open_second() {
  start_in "$work/second" "$1" ""
  second_pid=$!
  pids+=("$second_pid")
}
spaces=0
for entry in "${lines[@]}"; do
  step=${entry%% *} phrases=${entry#* }
  from=$(said | wc -l)
  case "$step" in
    start) from=0 ;;
    open-*) open_second "${step#open-}" ;;
    alt+Tab)
      # The window manager's key: on a loaded machine openbox now and then lets one pass to
      # the window unswitched; what is judged is what Orca says once the window changes.
      sleep 2
      before=$(xdotool getwindowfocus)
      xdotool key alt+Tab
      for _ in $(seq 60); do [ "$(xdotool getwindowfocus)" != "$before" ] && break; sleep 0.05; done
      if [ "$(xdotool getwindowfocus)" = "$before" ]; then
        echo "openbox did not switch on Alt+Tab: typed again"
        xdotool key alt+Tab
      fi
      ;;
    *) sleep 2; xdotool key "$step" ;;
  esac
  [ "$step" = space ] && spaces=$((spaces + 1))
  expect "$step" "$from" "$phrases"
done

win=$(xdotool search --onlyvisible --pid "$prog_pid" --name '^  $' 2>/dev/null | head -n 1) ||
  true
[ -n "$win" ] || win=$(wait_window '^  $')
if [ "$scenario" != alarm ]; then
  [ "$(wire "$profile" wire pulses)" -eq "$spaces" ] || fail "not $spaces pulses"
fi
"$xclose" "$win"
wait_exit
if [ -n "$second_pid" ]; then
  w2=$(xdotool search --onlyvisible --pid "$second_pid" --name '^  $' | head -n 1)
  "$xclose" "$w2"
  for _ in $(seq 200); do kill -0 "$second_pid" 2>/dev/null || break; sleep 0.05; done
  ! kill -0 "$second_pid" 2>/dev/null || fail "the second window did not close"
  [ ! -s "$work/second/stderr" ] || fail "standard error of the second: $(cat "$work/second/stderr")"
fi
[ "$(grep -c ' SHUTDOWN' "$log")" -eq 1 ] || fail "ShutdownWinIo not called once"
[ ! -s "$work/stderr" ] || fail "standard error: $(cat "$work/stderr")"
echo "ok [$name]"
