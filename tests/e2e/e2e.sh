#!/usr/bin/env bash
# End-to-end: a real program in a real window on a virtual X server, on the simulated
# board, driven with the mouse and the keyboard and judged by the board's transfer log.
#   e2e.sh SCENARIO BUILD_DIR XCLOSE OUT_DIR
# Every wait is bounded; a scenario that does not finish fails.
set -euo pipefail
scenario=$1 build=$(realpath "$2") xclose=$(realpath "$3") out=$(realpath -m "$4")
mkdir -p "$out"

name=$scenario
# shellcheck source=xsession.sh
. "$(dirname "$0")/xsession.sh"
log=$work/wire.log
wirelog=$build/wirelog/wirelog

# start PROFILE BOARD-TEXT [CONFIG-TEXT]: in $work, or with `levels=N start ...` N levels
# of 200 characters below it. The log's name is absolute: the board makes it so, and in so
# deep a directory that would be too long. A script's background job starts with INT and
# QUIT ignored, a user's program does not: so the program gets them as a user's would.
start() {
  (
    cd "$work"
    for _ in $(seq "${levels:-0}"); do mkdir "$level200" && cd "$level200"; done
    cp "$build/drivers/simboard/WinIo32.dll" .
    printf '[board]\nlog=%s\nsteer_file=DRAWER.CMD\n%s\n' "$log" "$2" >WinIo32.sys
    if [ -n "${3:-}" ]; then printf '%s\n' "$3" >CONFIG.INI; fi
    exec env --default-signal=INT,QUIT "${env_args[@]}" "$build/$1/TillKick"
  ) &
  prog_pid=$!
}
env_args=()
level200=$(printf '%0200d' 0)

# answer_box TITLE: presses Return in the box with that title
answer_box() {
  local id
  id=$(wait_window "^$1\$")
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool mousemove --window "$id" 5 5
  xdotool key Return
  for _ in $(seq 200); do
    xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | grep -qx "$id" || return 0
    sleep 0.05
  done
  fail "box '$1' did not close on Return"
}

# The log shows ShutdownWinIo once, as its last line.
check_release() {
  [ "$(grep -c ' SHUTDOWN' "$work/wire.log")" -eq 1 ] || fail "ShutdownWinIo not called once"
  tail -n 1 "$work/wire.log" | grep -q ' SHUTDOWN$' || fail "transfers after ShutdownWinIo"
}

check_geometry() {  # ID X Y
  local geo
  # A window just mapped may not have had its first configure yet: give it a moment.
  for _ in $(seq 40); do
    geo=$(xdotool getwindowgeometry "$1" 2>&1) || true
    grep -q "Position: $2,$3 " <<<"$geo" && break
    sleep 0.05
  done
  grep -q "Position: $2,$3 " <<<"$geo" || fail "window not at $2,$3: $geo"
  grep -q "Geometry: 363x114" <<<"$geo" || fail "client area not 363x114: $geo"
}

screenshot() { xwd -root -silent | convert xwd:- -crop 420x170+$(( $2 - 20 ))+$(( $3 - 20 )) "$out/$1.png"; }

# The first pulse's width in whole ms, raising to lowering write of the first kick line.
pulse_width() { local w; w=$(wire "$1" pulse width_ms); echo "${w%.*}"; }  # PROFILE

# wait_log TEXT: waits until the board's log holds TEXT
wait_log() {
  for _ in $(seq 200); do grep -q "$1" "$log" 2>/dev/null && return 0; sleep 0.01; done
  fail "no '$1' in the log"
}

# One KR50 pulse in the log: one raise, one full lowering, both lines high for 300 ms.
check_one_pulse() {
  [ "$(wire kr50 wire pulses)" -eq 1 ] || fail "not one pulse"
  [ "$(wire kr50 pulse complete)" -eq 1 ] || fail "the pulse did not end"
  local w
  w=$(pulse_width kr50)
  [ "$w" -ge 300 ] && [ "$w" -le 450 ] || fail "pulse width $w ms, want 300 ms"
}

# A KR50 click on "Send Signal", and the wait until both lines are high.
click_into_pulse() {  # ID
  xdotool mousemove --window "$1" 72 64 click 1
  wait_log ' OUT  04B8 00000030'
}

click_and_check_pulse() {  # ID PROFILE WIDTH
  xdotool mousemove --window "$1" 72 64 click 1
  local w=-1
  for _ in $(seq 100); do
    w=$(pulse_width "$2")
    [ "$w" -ge 0 ] && break
    sleep 0.05
  done
  [ "$w" -ge "$3" ] && [ "$w" -le $(( $3 + 150 )) ] || fail "pulse width $w ms, want $3 ms"
  echo "pulse width $w ms"
}

start_xvfb
case "$scenario" in
  kr50 | kr40)
    if [ "$scenario" = kr50 ]; then x=228 y=143 width=300
    else x=195 y=110 width=200; fi
    start "$scenario" ""
    win=$(wait_window '^  $')
    check_geometry "$win" "$x" "$y"
    sleep 0.5
    screenshot "$scenario-closed" "$x" "$y"
    click_and_check_pulse "$win" "$scenario" "$width"
    sleep 0.6
    screenshot "$scenario-open" "$x" "$y"
    echo shut >"$work/DRAWER.CMD"
    sleep 0.6
    screenshot "$scenario-shut" "$x" "$y"
    "$xclose" "$win"
    wait_exit
    check_release
    ;;
  foreign-chipset)
    start kr40 "vendor_device=0x12341022"
    answer_box Tillkick
    answer_box Alarm
    answer_box Alarm
    win=$(wait_window '^  $')
    "$xclose" "$win"
    wait_exit
    check_release
    grep -q ' IN   0CFC 12341022' "$work/wire.log" || fail "vendor word not read"
    ;;
  double-close)
    # Two close requests in one batch, on an idle window.
    start kr50 ""
    win=$(wait_window '^  $')
    sleep 0.3
    "$xclose" "$win" 2
    wait_exit
    check_release
    ;;
  click-behind-close)
    # A click, then a close and another click queued while the pulse holds the GUI thread.
    start kr50 "jammed=1"
    win=$(wait_window '^  $')
    sleep 0.5
    xdotool mousemove --window "$win" 72 64 click 1
    for _ in $(seq 200); do grep -q ' OUT  04B8 00000010' "$work/wire.log" && break; sleep 0.01; done
    "$xclose" "$win"
    xdotool click 1
    wait_exit
    check_release
    [ "$(wire kr50 wire pulses)" -eq 1 ] || fail "not one pulse"
    [ "$(wire kr50 pulse complete)" -eq 1 ] || fail "the pulse did not end"
    ;;
  codepage)
    # Caption texts in the stations' 8-bit code page, handed to X converted.
    start kr50 "" $'[CONFIG]\nModelName=Caf\xe9 \x80\nTestProjectName=L\xednea \x93A\x94'
    win=$(wait_window '^Caf')
    # xprop prints the UTF-8 text as such only in a UTF-8 locale (octal escapes in POSIX).
    title=$(LC_ALL=C.UTF-8 xprop -id "$win" _NET_WM_NAME)
    [ "$title" = '_NET_WM_NAME(UTF8_STRING) = "Café €  Línea “A”"' ] || fail "title: $title"
    "$xclose" "$win"
    wait_exit
    check_release
    ;;
  autorun)
    start kr50 "" $'[CONFIG]\nAutoRun=1\nAutoClose=1'
    wait_exit
    check_release
    [ "$(pulse_width kr50)" -ge 300 ] || fail "no automatic pulse"
    ;;
  pulse-TERM | pulse-INT | pulse-HUP)
    # A quit signal 100 ms into a pulse, and a click queued behind it: the pulse runs to
    # its end, then the window closes as its close button does, with no second pulse.
    start kr50 "jammed=1"
    win=$(wait_window '^  $')
    sleep 0.5
    click_into_pulse "$win"
    sleep 0.1
    kill -"${scenario#pulse-}" "$prog_pid"
    xdotool click 1
    wait_exit
    check_release
    check_one_pulse
    ;;
  autorun-TERM)
    # TERM during the automatic run's pulse, before the message loop runs: the pulse ends,
    # then the window closes as soon as it is there.
    start kr50 "" $'[CONFIG]\nAutoRun=1'
    wait_log ' OUT  04B8 00000030'
    sleep 0.1
    kill -TERM "$prog_pid"
    wait_exit
    check_release
    check_one_pulse
    ;;
  box-TERM)
    # TERM while a start-up box is open closes the window once the box is answered.
    start kr50 "gpio_base=0"
    wait_window '^Alarm$' >/dev/null
    kill -TERM "$prog_pid"
    sleep 0.3
    kill -0 "$prog_pid" || fail "ended with the box open"
    answer_box Alarm
    wait_exit
    check_release
    ;;
  pulse-USR1)
    # A signal that keeps its default action ends the program, but only once both lines
    # are low.
    start kr50 ""
    win=$(wait_window '^  $')
    sleep 0.5
    click_into_pulse "$win"
    sleep 0.1
    kill -USR1 "$prog_pid"
    wait_exit $((128 + 10))
    check_one_pulse
    ! grep -q SHUTDOWN "$log" || fail "USR1 did not end the program at once"
    ;;
  pulse-TSTP)
    # Ctrl+Z 100 ms into a pulse stops the program only once both lines are low.
    # The kernel drops TSTP for a process group with no parent in the session outside it
    # (as under setsid or a CI runner): the program gets a group of its own, as a shell's
    # job would.
    set -m
    start kr50 ""
    set +m
    win=$(wait_window '^  $')
    sleep 0.5
    click_into_pulse "$win"
    sleep 0.1
    kill -TSTP "$prog_pid"
    # The state may carry flags after the T (l: threads, +: a terminal's foreground).
    stopped() { case "$(ps -o stat= -p "$prog_pid")" in T*) return 0 ;; *) return 1 ;; esac; }
    for _ in $(seq 100); do stopped && break; sleep 0.05; done
    stopped || fail "TSTP did not stop the program"
    sleep 1
    check_one_pulse
    kill -CONT "$prog_pid"
    "$xclose" "$win"
    wait_exit
    check_release
    ;;
  idle-TERM)
    # TERM on an idle window closes it as its close button does; a second one changes nothing.
    start kr50 ""
    wait_window '^  $' >/dev/null
    sleep 0.3
    kill -TERM "$prog_pid"
    sleep 0.02
    kill -TERM "$prog_pid" 2>/dev/null || true
    wait_exit
    check_release
    ;;
  two-clicks)
    # Two clicks 50 ms apart: the second waits in the queue and gets its pulse one pulse
    # width after the first one ended.
    start kr50 "jammed=1"
    win=$(wait_window '^  $')
    sleep 0.5
    xdotool mousemove --window "$win" 72 64 click 1
    sleep 0.05
    xdotool click 1
    for _ in $(seq 200); do
      [ "$(wire kr50 pulse complete 2)" = 1 ] && break
      sleep 0.01
    done
    off=$(wire kr50 pulse off_ms 2)
    off=${off%.*}
    [ "$off" -ge 300 ] || fail "second pulse $off ms after the first, want 300 ms"
    echo "off time $off ms"
    "$xclose" "$win"
    wait_exit
    check_release
    ;;
  no-display)
    # With no display even the automatic run touches nothing: the library is never loaded.
    env_args=(-u DISPLAY)
    start kr50 "" $'[CONFIG]\nAutoRun=1\nAutoClose=1' 2>"$work/stderr"
    wait_exit nonzero
    [ ! -e "$log" ] || fail "transfers without a display"
    grep -q 'cannot open display' "$work/stderr" || fail "stderr: $(cat "$work/stderr")"
    ;;
  closed-descriptors)
    # Started with standard input, output and error closed: they are the null device, so
    # no file the program opens takes their place.
    start kr50 "" 0<&- 1>&- 2>&-
    win=$(wait_window '^  $')
    for fd in 0 1 2; do
      [ "$(readlink "/proc/$prog_pid/fd/$fd")" = /dev/null ] || fail "descriptor $fd not /dev/null"
    done
    sleep 0.5
    click_into_pulse "$win"
    sleep 0.5
    "$xclose" "$win"
    wait_exit
    check_release
    bad=$(grep -cvE '^ *[0-9]+\.[0-9]{3} (INIT ok|SHUTDOWN|(IN  |OUT ) [0-9A-F]{4} [0-9A-F]{8})$' "$log") || true
    [ "$bad" -eq 0 ] || fail "$bad lines in the log that are not transfers"
    ;;
  deep-directory)
    # A working directory of over 5,000 characters (/proc cannot even name it): the
    # library, whose only copy is there, still loads.
    levels=25 start kr50 ""
    win=$(wait_window '^  $')
    sleep 0.5
    click_into_pulse "$win"
    sleep 0.5
    "$xclose" "$win"
    wait_exit
    check_release
    check_one_pulse
    ;;
  display-lost)
    # The X server going away: the library is still shut down and unloaded, and the exit
    # code says that the program did not end as it should.
    start kr50 ""
    wait_window '^  $' >/dev/null
    sleep 0.3
    kill "$xvfb_pid"
    xvfb_pid=""
    wait_exit nonzero
    check_release
    ;;
  *) fail "unknown scenario" ;;
esac
echo "ok [$scenario]"
