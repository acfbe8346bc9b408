#!/bin/sh
# /init of the q35 guest (busybox sh, as root). Lays the programs out as the package
# installs them and starts the port service as root with --listen, as where systemd does
# not run; checks the real-port library and the service through the library's entry
# points, then runs the KR50 program with it under Xvfb: as an unprivileged member of the
# group tillkick, and as a user outside it. Each box and window is read from outside with
# xdotool, xprop and xwd and set against the same program on the simulated board in the
# same situation. QEMU records every port write meanwhile; the host judges the service's
# writes from that. Every result line goes to /results, which travels base64-encoded over
# the serial console so that kernel messages cannot garble it.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin:/opt/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp /var/lib/xkb /dev/shm /run && chmod 1777 /tmp

R=/results
: >"$R"
say() { echo "$*" >>"$R"; }
uptime_s() { cut -d" " -f1 /proc/uptime; }
finish() {
  echo "==== results begin"
  base64 "$R"
  echo "==== results end"
  poweroff -f
}
PORTS=/usr/lib/tillkick/ports/WinIo32.dll
SIMBOARD=/opt/lib/simboard/WinIo32.dll
PROGRAM=/usr/lib/tillkick/kr50/TillKick
USER_ID=1000      # "user", a member of tillkick
OUTSIDER_ID=1001  # "outsider", not
GROUP_ID=1100
SERVICE_ID=998    # the service's own user and group, tillkick-portd
SERVICE=/usr/lib/tillkick/tillkick-portd
SOCKET=/run/tillkick/portd.sock

# util-linux's setpriv is called by its path: busybox's cannot change the user.

# check NAME COMMAND...: the library's own checks, one result line each
check() {
  name=$1; shift
  say "check.$name.start=$(uptime_s)"
  "$@" >/tmp/check.out 2>&1
  say "check $name rc=$?"
  sed "s/^/detail $name /" /tmp/check.out >>"$R"
}

# As the package's postinst and tillkick-real-board enable leave it.
printf 'root:x:0:0::/:/bin/sh\nuser:x:%s:%s::/tmp/home:/bin/sh\noutsider:x:%s:%s::/tmp/home:/bin/sh\ntillkick-portd:x:%s:%s::/nonexistent:/usr/sbin/nologin\n' \
  $USER_ID $USER_ID $OUTSIDER_ID $OUTSIDER_ID $SERVICE_ID $SERVICE_ID >/etc/passwd
printf 'root:x:0:\ntillkick:x:%s:user\ntillkick-portd:x:%s:\n' $GROUP_ID $SERVICE_ID >/etc/group
# The service allows no kick pin until its settings name the board's: both boards' here,
# since the checks drive KR40's lines (GP_LVL) as well as KR50's (GP_LVL2).
mkdir -p /etc/tillkick && printf 'kick_pins=26,28,36,37\n' >/etc/tillkick/portd.conf
say "service file=$(stat -c '%U:%G %a' $SERVICE) caps=$(getcap $SERVICE | wc -l)"
say "program caps=$(getcap $PROGRAM | wc -l)"
member() { /usr/bin/setpriv --reuid=$USER_ID --regid=$USER_ID --groups=$GROUP_ID "$@"; }
outsider() { /usr/bin/setpriv --reuid=$OUTSIDER_ID --regid=$OUTSIDER_ID --clear-groups "$@"; }

# start_service NAME: root starts the service on its socket, as where systemd does not
# run; it reads the bridge once, so a new GPIO base needs a new start. Its standard error
# goes to the results, one line each as "portd NAME ...". It makes /run/tillkick itself.
service_pid=""
start_service() {
  service_log=/tmp/portd-$1.log
  say "service.$1.start=$(uptime_s)"
  $SERVICE --listen $SOCKET 2>"$service_log" &
  service_pid=$!
  i=0
  until grep -q 'serving as uid' "$service_log" || [ $i -gt 200 ]; do i=$((i + 1)); sleep 0.05; done
  say "service.$1.socket=$(stat -c '%U:%G %a' $SOCKET 2>/dev/null || echo missing)"
  say "service.$1.status=$(grep -E '^(Uid|Gid|CapPrm|CapEff|CapBnd|NoNewPrivs):' /proc/$service_pid/status |
    tr -s '\t ' ' ' | tr '\n' ';')"
}
# stop_service NAME SIGNAL: ends it and waits for it; the log goes to the results. Killed,
# its guard says what it lowered a moment after.
stop_service() {
  kill -"$2" "$service_pid" 2>/dev/null
  i=0
  while kill -0 "$service_pid" 2>/dev/null && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.05; done
  wait "$service_pid" 2>/dev/null
  say "service.$1.exit=$?"
  i=0
  while [ "$2" = KILL ] && ! grep -q 'recorded as held' /tmp/portd-$1.log && [ $i -lt 40 ]; do
    i=$((i + 1)); sleep 0.05
  done
  sed "s/^/portd $1 /" /tmp/portd-$1.log >>"$R"
  [ "$2" = KILL ] || rm -f $SOCKET
}

start_service base0
say "state folder=$(stat -c '%U:%G %a' /run/tillkick-portd 2>/dev/null || echo missing)"
check base0 member ports_check "$PORTS" granted 0
check outsider outsider ports_check "$PORTS" denied
# The user cannot stop the service: it runs as its own user.
member kill -STOP "$service_pid" >/tmp/stop.out 2>&1
say "member stop rc=$? state=$(sed 's/.*) \([A-Za-z]\).*/\1/' /proc/$service_pid/stat) $(cat /tmp/stop.out)"

# ---- the program, in a real window
# -noreset: by default the server starts over whenever its last client leaves, and under
# emulation that takes long enough for the next program to find no display.
Xvfb :0 -screen 0 1024x768x24 -nolisten tcp -noreset -extension GLX >/tmp/xvfb.log 2>&1 &
export DISPLAY=:0
i=0
until xprop -root >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -gt 300 ] && { say "xvfb failed $(tail -n 3 /tmp/xvfb.log)"; finish; }
  sleep 0.1
done
mkdir -p /tmp/home && chown $USER_ID:$USER_ID /tmp/home

# wait_name REGEX: prints the first visible window with that name, or nothing in 30 s
wait_name() {
  i=0
  while [ $i -lt 300 ]; do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    i=$((i + 1)); sleep 0.1
  done
  return 1
}

# describe PREFIX ID: class, size and a fingerprint of its pixels
describe() {
  say "$1.name=$(xprop -id "$2" WM_NAME | sed 's/^[^=]*= //')"
  say "$1.class=$(xprop -id "$2" WM_CLASS | sed 's/^[^=]*= //')"
  say "$1.size=$(xdotool getwindowgeometry "$2" | sed -n 's/.*Geometry: //p')"
  say "$1.pixels=$(xwd -silent -id "$2" | md5sum | cut -d' ' -f1)"
}

# next_box: the id of the next box shown, or nothing when the program ended or 30 s passed
next_box() {
  i=0
  while [ $i -lt 300 ]; do
    for w in $(xdotool search --onlyvisible --class TillKickBox 2>/dev/null); do echo "$w"; return 0; done
    kill -0 "$pid" 2>/dev/null || return 1
    i=$((i + 1)); sleep 0.1
  done
  return 1
}

# answer_box ID: presses Enter on it and waits until it is gone
answer_box() {
  xdotool windowfocus --sync "$1" 2>/dev/null || xdotool mousemove --window "$1" 5 5
  xdotool key Return
  i=0
  while xdotool search --onlyvisible --class TillKickBox 2>/dev/null | grep -qx "$1" && [ $i -lt 50 ]; do
    i=$((i + 1)); sleep 0.1
  done
}

# run_case NAME USER PROGRAM LIBRARY BOARD-TEXT: the program up to its first box, the
# box answered, the window closed; USER is member or outsider. When the first box is not
# the alarm (the library's init failed), every box is answered until the program ends.
run_case() {
  say "$1.start=$(uptime_s)"
  dir=/tmp/$1
  mkdir -p "$dir"
  cp "$4" "$dir/WinIo32.dll"
  printf '%b' "$5" >"$dir/WinIo32.sys"
  chown -R $USER_ID:$USER_ID "$dir" && chmod -R a+rwX "$dir"
  case $2 in
    member) as="--reuid=$USER_ID --regid=$USER_ID --groups=$GROUP_ID" ;;
    *) as="--reuid=$OUTSIDER_ID --regid=$OUTSIDER_ID --clear-groups" ;;
  esac
  # shellcheck disable=SC2086
  (cd "$dir" && exec env HOME=/tmp/home /usr/bin/setpriv $as "$3" >"$dir/out.log" 2>&1) &
  pid=$!
  # The first box names the start-up's verdict; a box of any other name (the vendor
  # word, "WinIO init error!") would come first.
  if box=$(next_box); then
    describe "$1.box" "$box"
    first=$(xprop -id "$box" WM_NAME 2>/dev/null | sed 's/^[^=]*= //')
    answer_box "$box"
    n=1
    if [ "$first" != '"Alarm"' ]; then
      while box=$(next_box); do
        n=$((n + 1)); describe "$1.box$n" "$box"; answer_box "$box"
      done
    fi
    say "$1.boxes=$n"
  else
    say "$1.box=none"
  fi
  win=$(wait_name '^  $') || win=""
  if [ -z "$win" ]; then
    say "$1.window=none"
  else
    sleep 0.3
    describe "$1.window" "$win"
    say "$1.boxes_left=$(xdotool search --onlyvisible --class TillKickBox 2>/dev/null | wc -l)"
    xclose "$win"
  fi
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    say "$1.exit=hung"
    kill -9 "$pid"
  else
    wait "$pid"
    say "$1.exit=$?"
  fi
  sed "s/^/$1.out /" "$dir/out.log" | head -n 20 >>"$R"
}

# GPIOBASE at 0, as QEMU leaves it: no GPIO address.
run_case base0 member $PROGRAM "$PORTS" '; the real-port library\n'
run_case base0-sim member /opt/ref/kr50/TillKick "$SIMBOARD" '[board]\ngpio_base=0\n'
# Outside the group: "WinIO init error!", as on a board whose library cannot start.
run_case outsider outsider $PROGRAM "$PORTS" ''
run_case outsider-sim outsider /opt/ref/kr50/TillKick "$SIMBOARD" '[board]\ninit_fails=1\n'

# GPIOBASE 0x481: a bank at 0x480 where nothing answers, so every register reads all ones
# and the drawer pins read as GPIO inputs. The service reads the bridge as it starts.
stop_service base0 TERM
check setbase ports_check setbase 0x481
start_service base481
check base481 member ports_check "$PORTS" granted 0x480
check owner member ports_check "$PORTS" owner
(cd /tmp && printf '[ports]\nallow=0xCF8-0xCFF\n' >WinIo32.sys && exec /usr/bin/setpriv --reuid=$USER_ID \
  --regid=$USER_ID --groups=$GROUP_ID ports_check "$PORTS" narrowed) >/tmp/check.out 2>&1
say "check narrowed rc=$?"
sed "s/^/detail narrowed /" /tmp/check.out >>"$R"
# The watchdog, on GP_LVL2 (the KR50 kick lines): a program killed with its lines up, one
# stopped, one that keeps them up past the on-time, one that raises again too soon. The
# host finds the lowering writes in QEMU's log. Between the cases the off time of the last
# raise (up to the on-time, 1000 ms) passes.
say "watchdog.start=$(uptime_s)"
check kill member sh -c "ports_check $PORTS kill 0x4B8; rc=\$?; sleep 0.5; exit \$rc"
# In the background by setpriv itself, so that $! is the client.
/usr/bin/setpriv --reuid=$USER_ID --regid=$USER_ID --groups=$GROUP_ID ports_check "$PORTS" stop 0x4B8 \
  >/tmp/stop.out 2>&1 &
stopped=$!
sleep 1.6
say "stopped state=$(sed 's/.*) \([A-Za-z]\).*/\1/' /proc/$stopped/stat)"
kill -KILL $stopped
wait $stopped
sed "s/^/detail stop /" /tmp/stop.out >>"$R"
sleep 1.2
check hold member ports_check "$PORTS" hold 0x4B8 1500
sleep 1.2
check offtime member ports_check "$PORTS" offtime 0x4B8
sleep 0.5
# The service killed while a line is up: its guard lowers what it recorded as held at once,
# and the instance started again finds nothing left to lower.
/usr/bin/setpriv --reuid=$USER_ID --regid=$USER_ID --groups=$GROUP_ID ports_check "$PORTS" wait 0x4B8 \
  >/tmp/wait.out 2>&1 &
waiting=$!
i=0
until grep -qx raised /tmp/wait.out || [ $i -gt 100 ]; do i=$((i + 1)); sleep 0.05; done
say "held state=$(cat /run/tillkick-portd/* 2>/dev/null | tr '\n' ' ')"
stop_service base481 KILL
sleep 0.5
say "restart.start=$(uptime_s)"
start_service restart
kill -KILL $waiting
wait $waiting
sed "s/^/detail wait /" /tmp/wait.out >>"$R"
say "watchdog.end=$(uptime_s)"

# ---- the coil's budget against a client that asks for every raise it can get, 11 s per
# case after the coil's rest; each case begins with a mark in QEMU's log (port 0x80), from
# which the host reads the duty.
n=0
for c in "5 0" "20 0" "5 1" "20 1"; do
  set -- $c
  n=$((n + 1))
  sleep 1.1
  ports_check mark $((0xA0 + n))
  check "greedy$1-$2" member ports_check "$PORTS" greedy 0x4B8 "$1" 11 "$2"
done
# A lowering whose other bits are not what the register reads: carried out.
sleep 1.1
ports_check mark 0xC0
check stale member ports_check "$PORTS" stale 0x4B8
stop_service restart TERM

# ---- a crash loop, by hand as the units have systemd do it (no systemd in this guest):
# the service killed at some moment of a pulse, then root's --lower (ExecStopPost=), then
# the start again (Restart=), five times. The kill is marked in QEMU's log.
say "killloop.start=$(uptime_s)"
i=0
while [ $i -lt 5 ]; do
  i=$((i + 1))
  $SERVICE --listen $SOCKET 2>>/tmp/portd-loop.log &
  service_pid=$!
  j=0
  until [ -S $SOCKET ] || [ $j -gt 100 ]; do j=$((j + 1)); sleep 0.02; done
  /usr/bin/setpriv --reuid=$USER_ID --regid=$USER_ID --groups=$GROUP_ID ports_check "$PORTS" retry 0x4B8 \
    >/tmp/retry.out 2>&1 &
  client=$!
  j=0
  until grep -qx raised /tmp/retry.out || [ $j -gt 300 ]; do j=$((j + 1)); sleep 0.01; done
  usleep $((i * 20000))
  ports_check mark $((0xB0 + i)) $service_pid
  wait $service_pid
  $SERVICE --lower 2>>/tmp/portd-loop.log
  kill -KILL $client
  wait $client
done
say "killloop.end=$(uptime_s)"
sed "s/^/portd loop /" /tmp/portd-loop.log >>"$R"
start_service after
run_case allones member $PROGRAM "$PORTS" ''
run_case allones-sim member /opt/ref/kr50/TillKick "$SIMBOARD" \
  '[board]\ngpio_base=0x481\nuse_sel0=0xFFFFFFFF\nuse_sel1=0xFFFFFFFF\nuse_sel2=0xFFFFFFFF\nio_sel0=0xFFFFFFFF\nio_sel1=0xFFFFFFFF\nio_sel2=0xFFFFFFFF\nlevel0=0xFFFFFFFF\nlevel1=0xFFFFFFFF\nlevel2=0xFFFFFFFF\n'
stop_service after TERM
say "done=$(uptime_s)"
finish
