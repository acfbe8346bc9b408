#!/bin/sh
# /init of the q35 guest (busybox sh, as root). Lays the programs out as the package
# installs them, with the port helper root:tillkick 0750 and CAP_SYS_RAWIO, checks the
# real-port library and its helper through the library's entry points, then runs the KR50
# program with it under Xvfb: as an unprivileged member of the group tillkick, and as a
# user outside it. Each box and window is read from outside with xdotool, xprop and xwd
# and set against the same program on the simulated board in the same situation. QEMU
# records every port write meanwhile; the host judges the helper's writes from that.
# Every result line goes to /results, which travels base64-encoded over the serial
# console so that kernel messages cannot garble it.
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
HELPER=/usr/lib/tillkick/tillkick-portd

# util-linux's setpriv is called by its path: busybox's can change neither the bounding
# set nor the user.

# check NAME COMMAND...: the library's own checks, one result line each
check() {
  name=$1; shift
  say "check.$name.start=$(uptime_s)"
  "$@" >/tmp/check.out 2>&1
  say "check $name rc=$?"
  sed "s/^/detail $name /" /tmp/check.out >>"$R"
}

# As the package's postinst and tillkick-real-board enable leave it.
printf 'root:x:0:0::/:/bin/sh\nuser:x:%s:%s::/tmp/home:/bin/sh\noutsider:x:%s:%s::/tmp/home:/bin/sh\n' \
  $USER_ID $USER_ID $OUTSIDER_ID $OUTSIDER_ID >/etc/passwd
printf 'root:x:0:\ntillkick:x:%s:user\n' $GROUP_ID >/etc/group
chown root:$GROUP_ID $HELPER && chmod 0750 $HELPER && setcap cap_sys_rawio+ep $HELPER
say "setcap rc=$? $(getcap $HELPER) $(stat -c '%U:%G %a' $HELPER)"
mkdir -p /run/tillkick && chown root:$GROUP_ID /run/tillkick && chmod 2770 /run/tillkick
say "program caps=$(getcap $PROGRAM | wc -l)"
member() { /usr/bin/setpriv --reuid=$USER_ID --regid=$USER_ID --groups=$GROUP_ID "$@"; }
outsider() { /usr/bin/setpriv --reuid=$OUTSIDER_ID --regid=$OUTSIDER_ID --clear-groups "$@"; }

check base0 member ports_check "$PORTS" granted 0
check outsider outsider ports_check "$PORTS" denied
# Root without CAP_SYS_RAWIO in its bounding set: the helper cannot have it.
check nocap /usr/bin/setpriv --bounding-set=-sys_rawio --inh-caps=-sys_rawio ports_check "$PORTS" denied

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
# and the drawer pins read as GPIO inputs.
check setbase ports_check setbase 0x481
check base481 member ports_check "$PORTS" granted 0x480
check owner member ports_check "$PORTS" owner
(cd /tmp && printf '[ports]\nallow=0xCF8-0xCFF\n' >WinIo32.sys && exec /usr/bin/setpriv --reuid=$USER_ID \
  --regid=$USER_ID --groups=$GROUP_ID ports_check "$PORTS" narrowed) >/tmp/check.out 2>&1
say "check narrowed rc=$?"
sed "s/^/detail narrowed /" /tmp/check.out >>"$R"
# The watchdog, on GP_LVL2 (the KR50 kick lines): a program killed with its lines up, and
# one that keeps them up past the on-time. The host finds the lowering writes in QEMU's log.
say "watchdog.start=$(uptime_s)"
check kill member sh -c "ports_check $PORTS kill 0x4B8; rc=\$?; sleep 0.5; exit \$rc"
check hold member ports_check "$PORTS" hold 0x4B8 1500
say "watchdog.end=$(uptime_s)"
run_case allones member $PROGRAM "$PORTS" ''
run_case allones-sim member /opt/ref/kr50/TillKick "$SIMBOARD" \
  '[board]\ngpio_base=0x481\nuse_sel0=0xFFFFFFFF\nuse_sel1=0xFFFFFFFF\nuse_sel2=0xFFFFFFFF\nio_sel0=0xFFFFFFFF\nio_sel1=0xFFFFFFFF\nio_sel2=0xFFFFFFFF\nlevel0=0xFFFFFFFF\nlevel1=0xFFFFFFFF\nlevel2=0xFFFFFFFF\n'
say "done=$(uptime_s)"
finish
