#!/usr/bin/env bash
# End-to-end under Wine: a Windows program in a real window on a virtual X server, on the
# simulated board, worked from outside by the UI-automation helper (uia.exe) through
# window messages only, and judged by what the helper reads and the board's transfer log.
#   e2e.sh SCENARIO PROFILE BUILD_DIR OUT_DIR WINE-RUN...
# WINE-RUN is the command that runs a Windows program (tests/win32/wine.sh PREFIX LOADER).
# Every wait is bounded; a scenario that does not finish fails.
set -euo pipefail
scenario=$1 profile=$2 build=$(realpath "$3") out=$(realpath -m "$4")
shift 4
wine_run=("$@")
mkdir -p "$out"

name="$profile-$scenario"
# shellcheck source=../e2e/xsession.sh
. "$(dirname "$0")/../e2e/xsession.sh"
log=$work/wire.log
# The log's reader is a tool of the build machine, made by the build beside the programs.
wirelog=$build/wirelog/wirelog
prefix=${wine_run[1]}
wineserver=$(dirname "${wine_run[2]}")/wineserver

# The Wine server goes before the X server it draws on.
end_wine() { WINEPREFIX=$prefix timeout 20 "$wineserver" -k 2>/dev/null || true; }
trap 'end_wine; cleanup' EXIT

winpath() { local p=${1//\//\\}; echo "Z:$p"; }

if [ "$profile" = kr50 ]; then
  x=228 y=143 model=PTV-KR50 version=V1.2.1_WIO width=300
else
  x=195 y=110 model=PTV-KR40 version=V1.2.2_WIO width=200
fi

# board BOARD-TEXT [CONFIG-TEXT]: the run directory's library, board file and CONFIG.INI
board() {
  cp "$build/drivers/simboard/WinIo32.dll" "$work/"
  printf '[board]\nlog=wire.log\nsteer_file=DRAWER.CMD\n%s\n' "$1" >"$work/WinIo32.sys"
  if [ -n "${2:-}" ]; then printf '%s\n' "$2" >"$work/CONFIG.INI"; fi
}

# uia COMMAND...: starts the program in the run directory and works it; the helper's
# records go to $work/uia.out. Runs in the background; `finish` waits for it.
uia() {
  : >"$work/uia.out"
  "${wine_run[@]}" "$build/tests/uia.exe" start "$(winpath "$build/$profile/TillKick.exe")" \
    "$(winpath "$work")" "$@" >"$work/uia.out" 2>"$work/uia.err" &
  uia_pid=$!
}
finish() {
  local rc=0
  timeout 60 tail --pid="$uia_pid" -f /dev/null || fail "the helper did not end"
  wait "$uia_pid" || rc=$?
  tr -d '\r' <"$work/uia.out" >"$work/uia.txt"
  cat "$work/uia.txt"
  [ "$rc" -eq 0 ] || fail "the helper failed: $(grep '^error' "$work/uia.txt" || cat "$work/uia.err")"
}

# has KIND FIELD...: some record of that kind carries every field (key=value) given
has() {
  local kind=$1
  shift
  awk -F'\t' -v kind="$kind" -v want="$(printf '%s\t' "$@")" '
    BEGIN { n = split(want, w, "\t") - 1 }
    $1 == kind { ok = 1; for (i = 1; i <= n; i++) { f = 0; for (j = 2; j <= NF; j++) if ($j == w[i]) f = 1; if (!f) ok = 0 } if (ok) found = 1 }
    END { exit !found }' "$work/uia.txt" || fail "no $kind record with: $*"
}

# screenshot NAME MARK: once the helper has printed MARK, shoots the window
screenshot() {
  # By the clock, and never past it: what follows the shot (the drawer shut, say) must not
  # come before the state the helper waits for, which a fresh prefix makes slow to come.
  local deadline=$((SECONDS + 60))
  until grep -q "$2" "$work/uia.out" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "no '$2' from the helper for the screenshot"
    sleep 0.05
  done
  sleep 0.3
  # Shot now, cut later: on a busy machine convert takes longer than a check may wait.
  xwd -root -silent >"$work/$1.xwd"
  convert "xwd:$work/$1.xwd" -crop 420x170+$((x - 20))+$((y - 20)) +repage "$out/$1.png" &
  shots+=($!)
}
shots=()

# The log shows ShutdownWinIo once, as its last line.
check_release() {
  [ "$(grep -c ' SHUTDOWN' "$log")" -eq 1 ] || fail "ShutdownWinIo not called once"
  tail -n 1 "$log" | grep -q ' SHUTDOWN$' || fail "transfers after ShutdownWinIo"
}

# Time between the first raising and the first lowering write of the first kick line.
check_pulse() {
  local w
  w=$(wire "$profile" pulse width_ms)
  w=${w%.*}
  [ "$w" -ge "$width" ] && [ "$w" -le $((width + 150)) ] || fail "pulse width $w ms, want $width ms"
  echo "pulse width $w ms"
}

# The window as the layout has it, and the idle poll's first verdict-free tick.
check_window() {
  has window "left=$x" "top=$y" client_width=363 client_height=114 sizable=0 maximize=0 \
    minimize=1 sysmenu=1 "title=  "
  has control class=Static "text=$model" left=8 top=8 visible=1
  has control class=Static "text=$version" left=304 top=32 visible=1
  has control class=Static "text=Draw Close" left=208 top=56 visible=1
  has control class=Static text= left=0 top=101 width=363 height=13 visible=1
  has control class=Button "text=Send Signal" left=8 top=40 width=129 height=49 enabled=1 focus=1
  has control class=Button text=Button1 visible=0
  has control class=Edit visible=0
}

start_xvfb
case "$scenario" in
  idle)
    board ""
    uia window 15000 wait-text "Draw Close" 5000 controls sleep 1500 close exit 10000
    screenshot "$profile" "^control"
    finish
    check_window
    has exit code=0
    check_release
    # Idle: the poll reads the level register and writes nothing.
    [ "$(wire "$profile" wire kick_writes)" = 0 ] || fail "a write while idle"
    ;;
  pass)
    board ""
    uia window 15000 wait-text "Draw Close" 5000 click "Send Signal" wait-text PASS 3000 \
      controls wait-text "Draw Close" 20000 sysclose exit 10000
    screenshot "$profile-pass" "^control"
    # Then the drawer is pushed shut, and the window closed through its system menu.
    echo shut >"$work/DRAWER.CMD"
    finish
    has control class=Static "text=Draw Open"
    has control class=Static text=PASS left=0 top=101
    has control class=Button "text=Send Signal" enabled=0
    has exit code=0
    check_pulse
    check_release
    ;;
  jammed)
    board "jammed=1"
    uia window 15000 wait-text "Draw Close" 5000 click "Send Signal" wait-text FAIL 3000 \
      controls altf4 exit 10000
    finish
    has control class=Static text=FAIL
    has control class=Static "text=Draw Close"
    has exit code=0
    check_pulse
    check_release
    ;;
  no-driver-file)
    board ""
    rm "$work/WinIo32.sys"
    uia box 15000 answer no-box 1500 exit 10000
    finish
    has box caption=Tillkick "text=Not found WinIo32.dll !" icon=none buttons=OK centred=1
    has exit code=0
    [ ! -f "$log" ] || fail "the library was used"
    ;;
  init-fails)
    board "init_fails=1"
    uia box 15000 answer box 5000 answer box 5000 answer box 5000 answer exit 10000
    finish
    has box caption=Tillkick "text=WinIO init error!" icon=none buttons=OK
    has box caption=Tillkick text=0000 icon=none
    has box caption=Alarm "text=Please check the chipset is correct." icon=none buttons=OK
    has box caption=Alarm "text=Unable to get GPIO address, please check the chipset Settings!"
    has exit code=0
    ! grep -q ' SHUTDOWN' "$log" || fail "FormClose ran"
    ;;
  foreign-chipset)
    board "vendor_device=0x12341022"
    uia box 15000 answer box 5000 answer box 5000 answer window 5000 controls close exit 10000
    finish
    has box caption=Tillkick text=12341022 icon=none centred=1  # the whole register word
    has box caption=Alarm "text=Please check the chipset is correct."
    has box caption=Alarm "text=Unable to get GPIO address, please check the chipset Settings!"
    has control class=Button "text=Send Signal" enabled=0
    has exit code=0
    check_release
    ;;
  shutdown-throws | shutdown-faults | shutdown-raises)
    # A C++ exception, an access violation, RaiseException: the same box, and the close.
    board "${scenario/-/_}=1"
    uia window 15000 wait-text "Draw Close" 5000 close box 5000 answer exit 10000
    finish
    has box caption=Tillkick "text=Delete false!!" icon=none buttons=OK
    has exit code=0
    [ "$(wire "$profile" wire last)" = SHUTDOWN ] || fail "ShutdownWinIo not reached"
    ;;
  two-clicks)
    # A second click queued behind a pulse gets its own pulse one pulse width after the
    # first one ended.
    board "jammed=1"
    uia window 15000 wait-text "Draw Close" 5000 click "Send Signal" sleep 50 \
      click "Send Signal" sleep $((4 * width)) wait-text FAIL 3000 close exit 10000
    finish
    has exit code=0
    off=$(wire "$profile" pulse off_ms 2)
    off=${off%.*}
    [ "$off" -ge "$width" ] || fail "second pulse $off ms after the first, want $width ms"
    echo "off time $off ms"
    check_release
    ;;
  autorun)
    board "" $'[CONFIG]\nAutoRun=1\nAutoClose=1'
    uia exit 20000
    finish
    has exit code=0
    check_pulse
    check_release
    ;;
  keyboard)
    # Enter and then Space on the focused "Send Signal": two pulses.
    board ""
    uia window 15000 wait-text "Draw Close" 5000 key "Send Signal" return wait-text PASS 3000 \
      controls wait-text "Draw Close" 5000 key "Send Signal" space wait-text "Draw Open" 3000 \
      close exit 10000
    for _ in $(seq 200); do grep -q "^control" "$work/uia.out" && break; sleep 0.05; done
    echo shut >"$work/DRAWER.CMD"
    finish
    has exit code=0
    check_pulse
    [ "$(wire "$profile" wire pulses)" = 2 ] || fail "not two pulses"
    check_release
    ;;
  dpi)
    # 144 dots per inch: the whole layout at 150 %.
    dpi() {
      "${wine_run[@]}" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f
      WINEPREFIX=$prefix timeout 20 "$wineserver" -w
    } >/dev/null 2>&1
    dpi 144
    trap 'dpi 96; end_wine; cleanup' EXIT
    board ""
    uia window 15000 wait-text "Draw Close" 5000 controls sleep 1000 close exit 10000
    finish
    has window "left=$x" "top=$y" client_width=545 client_height=171
    has control class=Button "text=Send Signal" left=12 top=60 width=194 height=74
    has control class=Static text= left=0 top=152 width=545 height=19
    has exit code=0
    ;;
  session-end)
    # Logging off: wineboot --end-session asks the program whether the session may end,
    # then ends it. The window closes as by its close button, right behind a click: the
    # pulse, which the messages wait behind, is never cut short.
    board ""
    uia window 15000 wait-text "Draw Close" 5000 click "Send Signal" exit 20000
    deadline=$((SECONDS + 20))
    until [ "$(wire "$profile" wire pulses)" -ge 1 ]; do
      [ $SECONDS -lt $deadline ] || fail "no kick"
      sleep 0.02
    done
    timeout 60 "${wine_run[@]}" wineboot --end-session || fail "wineboot --end-session failed"
    finish
    has exit code=0
    check_pulse
    check_release
    echo "ShutdownWinIo $(awk -v a="$(wire "$profile" pulse end_ms)" -v b="$(wire "$profile" wire last_ms)" \
      'BEGIN { printf "%d", b - a }') ms after the pulse"
    ;;
  double-close)
    board ""
    uia window 15000 wait-text "Draw Close" 5000 close close sysclose exit 10000
    finish
    has exit code=0
    check_release
    ;;
  *) fail "unknown scenario" ;;
esac
for shot in "${shots[@]}"; do wait "$shot"; done
echo "ok [$name]"
