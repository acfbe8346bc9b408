#!/usr/bin/env bash
# End-to-end through the accessibility bus: the real program on a virtual X server and the
# simulated board, in a D-Bus session of its own with the accessibility bus, read and
# driven as a screen reader or a station script does (Debian's pyatspi).
#   atspi.sh SCENARIO BUILD_DIR XCLOSE OUT_DIR
# Every wait is bounded; a scenario that does not finish fails.
set -euo pipefail
scenario=$1 build=$(realpath "$2") xclose=$(realpath "$3") out=$(realpath -m "$4")
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"

# A session bus of its own (dbus-run-session ends it with the script). The scenario that
# has a session bus with no accessibility bus gets one that can start no service.
if [ -z "${TILLKICK_ATSPI_SESSION:-}" ]; then
  export TILLKICK_ATSPI_SESSION=1
  if [ "$scenario" = no-a11y-bus ]; then
    conf=$(mktemp /tmp/tillkick-bus-XXXXXX.conf)
    cat >"$conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
EOF
    rc=0
    timeout 120 dbus-run-session --config-file="$conf" -- "$0" "$@" || rc=$?
    rm -f "$conf"
    exit $rc
  fi
  exec timeout 120 dbus-run-session -- "$0" "$@"
fi

name=atspi-$scenario
# shellcheck source=xsession.sh
. "$here/xsession.sh"
log=$work/wire.log
wirelog=$build/wirelog/wirelog
py=/usr/bin/python3  # Debian's, with the gi module
launcher_pid=""
registry_pid=""
listener_pid=""
monitor_pid=""
cleanup_bus() {
  [ -n "$monitor_pid" ] && kill "$monitor_pid" 2>/dev/null || true
  [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null || true
  [ -n "$registry_pid" ] && kill -CONT "$registry_pid" 2>/dev/null || true
  [ -n "$registry_pid" ] && kill "$registry_pid" 2>/dev/null || true
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null || true
  cleanup
}
trap cleanup_bus EXIT

# The accessibility bus, started on this display as a desktop session starts it.
start_a11y_bus() {
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  launcher_pid=$!
  for _ in $(seq 100); do
    xprop -root AT_SPI_BUS 2>/dev/null | grep -q unix: && return 0
    sleep 0.05
  done
  fail "the accessibility bus did not start"
}

# The registry of this session's accessibility bus (started by D-Bus activation, it has
# left the launcher's tree): the process that owns its name on that bus.
find_registry() {
  local address pid
  address=$(xprop -root AT_SPI_BUS | sed -n 's/^AT_SPI_BUS(STRING) = "\(.*\)"$/\1/p')
  for _ in $(seq 100); do
    pid=$(dbus-send --bus="$address" --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.a11y.atspi.Registry 2>/dev/null |
      awk '/uint32/ { print $2 }') || true
    [ -n "$pid" ] && { registry_pid=$pid; return 0; }
    sleep 0.05
  done
  fail "no registry"
}

start() {  # PROFILE BOARD-TEXT [CONFIG-TEXT]
  (
    cd "$work"
    cp "$build/drivers/simboard/WinIo32.dll" .
    printf '[board]\nlog=%s\nsteer_file=DRAWER.CMD\n%s\n' "$log" "$2" >WinIo32.sys
    if [ -n "${3:-}" ]; then printf '%s\n' "$3" >CONFIG.INI; fi
    exec env --default-signal=INT,QUIT "${env_args[@]}" "$build/$1/TillKick" 2>"$work/stderr"
  ) &
  prog_pid=$!
}
env_args=()

check_release() {
  [ "$(grep -c ' SHUTDOWN' "$log")" -eq 1 ] || fail "ShutdownWinIo not called once"
  tail -n 1 "$log" | grep -q ' SHUTDOWN$' || fail "transfers after ShutdownWinIo"
}

check_quiet() {
  [ ! -s "$work/stderr" ] || fail "standard error: $(cat "$work/stderr")"
}

# The first pulse's width in whole ms, raising to lowering write of the first kick line.
pulse_width() { local w; w=$(wire "$1" pulse width_ms); echo "${w%.*}"; }  # PROFILE

start_xvfb
case "$scenario" in
  kr50 | kr40)
    if [ "$scenario" = kr50 ]; then width=300 x=228 y=143; else width=200 x=195 y=110; fi
    start_a11y_bus
    start "$scenario" ""
    win=$(wait_window '^  $')
    "$py" "$here/atspi.py" tree "$scenario" "$work/DRAWER.CMD" || fail "through the bus"
    # What a person sees meanwhile, to set beside the window without a bus.
    xwd -root -silent | convert xwd:- -crop 420x170+$((x - 20))+$((y - 20)) "$out/atspi-$scenario.png"
    w=$(pulse_width "$scenario")
    [ "$w" -ge "$width" ] && [ "$w" -le $((width + 150)) ] || fail "pulse width $w ms, want $width"
    # The press on the greyed button gave no pulse.
    [ "$(wire "$scenario" wire pulses)" -eq 1 ] || fail "not one pulse"
    "$xclose" "$win"
    wait_exit
    check_release
    check_quiet
    ;;
  alarm)
    start_a11y_bus
    start kr50 "gpio_base=0"
    "$py" "$here/atspi.py" alarm || fail "through the bus"
    win=$(wait_window '^  $')
    "$xclose" "$win"
    wait_exit
    check_release
    check_quiet
    ;;
  keys)
    start_a11y_bus
    start kr40 "vendor_device=0x12341022"
    "$py" "$here/atspi.py" keys || fail "through the bus"
    win=$(wait_window '^  $')
    "$xclose" "$win"
    wait_exit
    check_release
    ;;
  no-bridge)
    # NO_AT_BRIDGE=1: the program stays off a working bus, as GTK programs do.
    start_a11y_bus
    env_args=(NO_AT_BRIDGE=1)
    start kr50 ""
    win=$(wait_window '^  $')
    "$py" "$here/atspi.py" absent 1.5 || fail "through the bus"
    "$xclose" "$win"
    wait_exit
    check_release
    check_quiet
    ;;
  no-a11y-bus | no-session-bus)
    # A session bus with no accessibility bus on it, or none at all: the program starts as
    # it does without, says nothing, and works.
    [ "$scenario" = no-a11y-bus ] || env_args=(-u DBUS_SESSION_BUS_ADDRESS)
    start kr50 ""
    win=$(wait_window '^  $')
    sleep 0.5
    xdotool mousemove --window "$win" 72 64 click 1
    for _ in $(seq 100); do [ "$(pulse_width kr50)" -ge 0 ] && break; sleep 0.05; done
    [ "$(pulse_width kr50)" -ge 300 ] || fail "no pulse"
    "$xclose" "$win"
    wait_exit
    check_release
    check_quiet
    ;;
  stalled | stalled-keys | stalled-bus | stalled-at-start | stalled-bus-at-start)
    # The registry, or the accessibility bus itself, stopped once the program is on the
    # bus, or before it starts: the window, the pulse, the poll and the close keep their
    # timing.
    start_a11y_bus
    if [ "$scenario" = stalled ] || [ "$scenario" = stalled-keys ]; then
      # stalled-keys: a screen reader's key listener is registered, so keys wait for the
      # registry's answer, which never comes: Space presses the button all the same.
      if [ "$scenario" = stalled-keys ]; then
        "$py" "$here/atspi.py" listen-keys &
        listener_pid=$!
      fi
      start kr50 ""
      "$py" "$here/atspi.py" registered || fail "not on the bus"
      find_registry
      if [ "$scenario" = stalled-keys ]; then
        address=$(xprop -root AT_SPI_BUS | sed -n 's/^AT_SPI_BUS(STRING) = "\(.*\)"$/\1/p')
        listening=0
        for _ in $(seq 100); do
          if dbus-send --bus="$address" --print-reply --dest=org.a11y.atspi.Registry \
            /org/a11y/atspi/registry/deviceeventcontroller \
            org.a11y.atspi.DeviceEventController.GetKeystrokeListeners 2>/dev/null |
            grep -q 'object path'; then listening=1; break; fi
          sleep 0.05
        done
        [ "$listening" = 1 ] || fail "no key listener registered"
        sleep 0.5  # the program hears of it
      fi
      kill -STOP "$registry_pid"
      if [ "$scenario" = stalled-keys ]; then
        # What the program asks of the stopped registry from now on.
        dbus-monitor --address "$address" \
          "type='method_call',interface='org.a11y.atspi.DeviceEventController',member='NotifyListenersSync'" \
          "type='method_call',interface='org.freedesktop.DBus.Peer',member='Ping'" \
          >"$work/calls" 2>/dev/null &
        monitor_pid=$!
        for _ in $(seq 100); do grep -q 'member=NameLost' "$work/calls" && break; sleep 0.05; done
        grep -q 'member=NameLost' "$work/calls" || fail "no monitor on the bus"
      fi
    elif [ "${scenario%-at-start}" = stalled-bus ]; then
      [ "$scenario" = stalled-bus-at-start ] || {
        start kr50 ""
        "$py" "$here/atspi.py" registered || fail "not on the bus"
      }
      registry_pid=$(pgrep -P "$launcher_pid" dbus-daemon)  # stopped, and woken on exit
      kill -STOP "$registry_pid"
      [ "$scenario" = stalled-bus ] || { t0=$(date +%s%N); start kr50 ""; }
    else
      "$py" -c 'import pyatspi; pyatspi.Registry.getDesktop(0)'  # starts the registry
      find_registry
      kill -STOP "$registry_pid"
      t0=$(date +%s%N)
      start kr50 ""
    fi
    win=$(wait_window '^  $')
    [ -z "${t0:-}" ] || echo "window after $((($(date +%s%N) - t0) / 1000000)) ms"
    sleep 0.5
    if [ "$scenario" = stalled-keys ]; then
      t_key=$(date +%s%N)
      xdotool key space
    else
      xdotool mousemove --window "$win" 72 64 click 1
    fi
    for _ in $(seq 100); do [ "$(pulse_width kr50)" -ge 0 ] && break; sleep 0.05; done
    [ -z "${t_key:-}" ] || echo "key to the pulse seen: $((($(date +%s%N) - t_key) / 1000000)) ms"
    w=$(pulse_width kr50)
    [ "$w" -ge 300 ] && [ "$w" -le 450 ] || fail "pulse width $w ms, want 300"
    sleep 1.5
    # Every tick of the poll's 200 ms grid outside the pulse came, none late by half a period.
    ticks=$(wire kr50 wire ticks) lost=$(wire kr50 wire lost_outside) p99=$(wire kr50 wire quiet_p99_ms)
    [ "$ticks" -ge 8 ] && [ "$lost" -eq 0 ] && [ "${p99%.*}" -le 300 ] ||
      fail "poll: $ticks ticks, $lost lost outside the pulse, 99th percentile $p99 ms"
    echo "pulse $w ms, poll: $ticks ticks, none lost, 99th percentile $p99 ms"
    if [ "$scenario" = stalled-keys ]; then
      # Space ran into the bound; the keys after it go to the window unasked. The drawer
      # shut again, the next poll enables the button.
      echo shut >"$work/DRAWER.CMD"
      for _ in $(seq 100); do [ -e "$work/DRAWER.CMD" ] || break; sleep 0.05; done
      polls=$(grep -c ' IN   048C' "$log")
      for _ in $(seq 100); do [ "$(grep -c ' IN   048C' "$log")" -ge $((polls + 2)) ] && break; sleep 0.05; done
      xdotool key a b c space
      for _ in $(seq 100); do [ "$(wire kr50 wire pulses)" -ge 2 ] && break; sleep 0.05; done
      [ "$(wire kr50 wire pulses)" -eq 2 ] || fail "the later Space gave no pulse"
      kill "$monitor_pid"
      wait "$monitor_pid" 2>/dev/null || true
      monitor_pid=""
      # The first key's press and release were asked; its timeout sent one ping, the later
      # keys at most one more.
      asked=$(grep -c 'member=NotifyListenersSync' "$work/calls" || true)
      pings=$(grep -c 'member=Ping' "$work/calls" || true)
      [ "$asked" -ge 1 ] && [ "$asked" -le 2 ] || fail "$asked key events sent to the stopped registry, want the first key's"
      [ "$pings" -ge 1 ] && [ "$pings" -le 3 ] || fail "$pings pings of the stopped registry for 5 keys"
      echo "stopped registry asked about $asked key events, pinged $pings times"
    fi
    t1=$(date +%s%N)
    "$xclose" "$win"
    wait_exit
    echo "closed in $((($(date +%s%N) - t1) / 1000000)) ms"
    check_release
    check_quiet
    ;;
  *) fail "unknown scenario" ;;
esac
echo "ok [$name]"
