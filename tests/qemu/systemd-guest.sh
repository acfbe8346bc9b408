#!/bin/sh
# Runs in the q35 guest with systemd as PID 1 (a unit of systemd_killloop.sh's), as root,
# with the port service's units as the package installs them and the socket enabled. A
# member of the group tillkick raises the KR50 kick lines through the real-port library;
# the serving instance is killed with SIGKILL at some moment of the pulse, five times,
# each new instance as soon as it serves. Each kill is marked in QEMU's log (port 0x80)
# just before it; the host reads the lowering from there. Then the machine is suspended
# with a line up (the kernel's pm_test, so that it comes back by itself). Result lines go
# to /results, sent base64-encoded over the serial console at the end.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin:/opt/bin
R=/results
: >"$R"
say() { echo "$*" >>"$R"; }
uptime_s() { cut -d" " -f1 /proc/uptime; }
finish() {
  say "done=$(uptime_s)"
  {
    echo "==== results begin"
    base64 "$R"
    echo "==== results end"
  } >/dev/ttyS0
  systemctl poweroff --force --force
}
PORTS=/usr/lib/tillkick/ports/WinIo32.dll
LEVEL2=0x4B8
# "user" (1000), a member of tillkick (1100)
member() { setpriv --reuid=1000 --regid=1000 --groups=1100 "$@"; }
states() {
  for u in tillkick-portd.service tillkick-portd.socket; do
    say "$1 $u $(systemctl show -p ActiveState -p SubState -p Result -p NRestarts "$u" | tr '\n' ' ')"
  done
}

say "systemd $(systemctl --version | head -n 1)"
say "enabled $(systemctl is-enabled tillkick-portd.socket) $(systemctl is-active tillkick-portd.socket)"
# The firmware leaves the GPIO base at 0; the service reads the bridge as it starts.
ports_check setbase 0x481 >>"$R" 2>&1
states before

# client: a member that raises both kick lines, retrying until the coil may rise, and
# keeps them up until killed
client=""
start_client() {
  member ports_check "$PORTS" retry $LEVEL2 >/tmp/retry.out 2>&1 &
  client=$!
}
wait_raised() {
  j=0
  until grep -qx raised /tmp/retry.out || [ $j -gt 500 ]; do j=$((j + 1)); sleep 0.01; done
  grep -qx raised /tmp/retry.out
}

say "killloop.start=$(uptime_s)"
start_client
i=0
while [ $i -lt 5 ]; do
  i=$((i + 1))
  wait_raised || say "kill $i: no raise: $(tr '\n' ' ' </tmp/retry.out)"
  pid=$(systemctl show -P MainPID tillkick-portd.service)
  say "kill $i raised=$(uptime_s) pid=$pid"
  # A moment inside the pulse that differs from kill to kill.
  sleep "0.0$((i * 2 - 1))"
  ports_check mark $((0xB0 + i)) "$pid"
  say "kill $i at=$(uptime_s)"
  kill -KILL "$client"
  wait "$client" 2>/dev/null
  [ $i -lt 5 ] && start_client
done
say "killloop.end=$(uptime_s)"
# After the loop: the units not failed, and a member served again.
sleep 1
states after
say "failed $(systemctl is-failed tillkick-portd.service tillkick-portd.socket | tr '\n' ' ')"
start_client
wait_raised && say "served again ok" || say "served again failed: $(tr '\n' ' ' </tmp/retry.out)"
kill -KILL "$client"
wait "$client" 2>/dev/null

# Suspend with the lines up: the sleep hook lowers them before the machine sleeps, and a
# raise is accepted again once it has woken.
sleep 1.1
start_client
wait_raised || say "suspend: no raise: $(tr '\n' ' ' </tmp/retry.out)"
echo freezer >/sys/power/pm_test 2>>"$R" || say "no pm_test"
say "suspend.start=$(uptime_s)"
ports_check mark 0xC1
systemctl suspend >>"$R" 2>&1 || systemctl start suspend.target >>"$R" 2>&1
say "suspend.end=$(uptime_s)"
kill -KILL "$client"
wait "$client" 2>/dev/null
sleep 1.1
ports_check mark 0xC2
start_client
wait_raised && say "raise after wake ok" || say "raise after wake failed: $(tr '\n' ' ' </tmp/retry.out)"
kill -KILL "$client"
wait "$client" 2>/dev/null
sleep 0.5
states end
journalctl -b -o short-monotonic --no-pager -u tillkick-portd.service -u tillkick-portd.socket \
  -u systemd-suspend.service | sed 's/^/journal /' >>"$R"
finish
