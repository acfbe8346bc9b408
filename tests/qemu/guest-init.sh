#!/bin/sh
# /init of the q35 guest (busybox sh, as root). Checks the real-port library through its
# entry points, then runs the KR50 program with it under Xvfb, started as an unprivileged
# user with CAP_SYS_RAWIO as a file capability, as the README has it installed. Each box
# and window is read from outside with xdotool, xprop and xwd and set against the same
# program on the simulated board in the same situation.
# Every result line goes to /results, which travels base64-encoded over the serial
# console so that kernel messages cannot garble it.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin:/opt/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp /var/lib/xkb /dev/shm && chmod 1777 /tmp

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
PORTS=/opt/lib/ports/WinIo32.dll
SIMBOARD=/opt/lib/simboard/WinIo32.dll
USER_ID=1000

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

check base0 ports_check "$PORTS" granted 0
check denied /usr/bin/setpriv --bounding-set=-sys_rawio --inh-caps=-sys_rawio ports_check "$PORTS" denied

# ---- the program, in a real window
setcap cap_sys_rawio+ep /opt/tillkick/kr50/TillKick
say "setcap rc=$? $(getcap /opt/tillkick/kr50/TillKick)"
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

# run_case NAME PROGRAM LIBRARY BOARD-TEXT: the program up to its first box, the box
# answered, the window closed; the program runs as the unprivileged user
run_case() {
  say "$1.start=$(uptime_s)"
  dir=/tmp/$1
  mkdir -p "$dir"
  cp "$3" "$dir/WinIo32.dll"
  printf '%b' "$4" >"$dir/WinIo32.sys"
  chown -R $USER_ID:$USER_ID "$dir"
  (cd "$dir" && exec env HOME=/tmp/home /usr/bin/setpriv --reuid=$USER_ID --regid=$USER_ID \
    --clear-groups "$2" >"$dir/out.log" 2>&1) &
  pid=$!
  # The first box names the start-up's verdict; a box of any other name (the vendor
  # word, "WinIO init error!") would come first.
  box=""
  i=0
  while [ $i -lt 300 ] && [ -z "$box" ]; do
    for w in $(xdotool search --onlyvisible --class TillKickBox 2>/dev/null); do box=$w; done
    kill -0 "$pid" 2>/dev/null || break
    [ -z "$box" ] && { i=$((i + 1)); sleep 0.1; }
  done
  if [ -z "$box" ]; then
    say "$1.box=none"
  else
    describe "$1.box" "$box"
    xdotool windowfocus --sync "$box" 2>/dev/null || xdotool mousemove --window "$box" 5 5
    xdotool key Return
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
run_case base0 /opt/tillkick/kr50/TillKick "$PORTS" '; the real-port library\n'
run_case base0-sim /opt/ref/kr50/TillKick "$SIMBOARD" '[board]\ngpio_base=0\n'

# GPIOBASE 0x481: a bank at 0x480 where nothing answers, so every register reads all ones
# and the drawer pins read as GPIO inputs.
check setbase ports_check setbase 0x481
check base481 ports_check "$PORTS" granted 0x480
(cd /tmp && printf '[ports]\nallow=0xCF8-0xCFF\n' >WinIo32.sys && exec ports_check "$PORTS" narrowed) \
  >/tmp/check.out 2>&1
say "check narrowed rc=$?"
sed "s/^/detail narrowed /" /tmp/check.out >>"$R"
run_case allones /opt/tillkick/kr50/TillKick "$PORTS" ''
run_case allones-sim /opt/ref/kr50/TillKick "$SIMBOARD" \
  '[board]\ngpio_base=0x481\nuse_sel0=0xFFFFFFFF\nuse_sel1=0xFFFFFFFF\nuse_sel2=0xFFFFFFFF\nio_sel0=0xFFFFFFFF\nio_sel1=0xFFFFFFFF\nio_sel2=0xFFFFFFFF\nlevel0=0xFFFFFFFF\nlevel1=0xFFFFFFFF\nlevel2=0xFFFFFFFF\n'
say "done=$(uptime_s)"
finish
