#!/usr/bin/env bash
# The port service as the installed package sets it up, where no real ports exist: run as
# root after menu.sh installed the package (in the same mount namespace). The installed
# units pass systemd-analyze verify; postinst enabled the socket unit;
# systemd-socket-activate stands in for systemd and starts the service's test build (on an
# in-memory port space, with a sysfs of the test's) the way the socket unit would, for one
# client of the group tillkick; root's --listen makes the socket for the group alone.
#   service.sh MEM_SERVICE PORTS_CHECK PORT_SPACE
# Every wait is bounded; a run that does not finish fails.
set -euo pipefail
mem_service=$(realpath "$1") ports_check=$(realpath "$2") port_space=$(realpath "$3")

name=service
work=$(mktemp -d /tmp/tillkick-service-XXXXXX)
pid=""
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
log=$work/service.log
fail() { echo "FAIL [$name]: $*" >&2; [ -f "$log" ] && tail -n 20 "$log" >&2; exit 1; }

units=/lib/systemd/system
library=/usr/lib/tillkick/ports/WinIo32.dll
socket=$(sed -n 's/^ListenSequentialPacket=//p' $units/tillkick-portd.socket)
[ -n "$socket" ] || fail "the socket unit names no packet socket"
systemd-analyze verify --man=no $units/tillkick-portd.socket $units/tillkick-portd.service \
  >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify of the installed units"; }
[ -L /etc/systemd/system/sockets.target.wants/tillkick-portd.socket ] ||
  fail "postinst did not enable tillkick-portd.socket"

# The service's test build, and what it reads in place of the machine's: QEMU's ICH9
# bridge without a GPIO base, as ports_check expects.
chmod 755 "$work"
"$port_space" "$work/ports.mem"
mkdir -p "$work/sys/bus/pci/devices/0000:00:1f.0"
{ printf '\x86\x80\x18\x29'; head -c 252 /dev/zero; } >"$work/sys/bus/pci/devices/0000:00:1f.0/config"
service=("$mem_service" --port-space "$work/ports.mem" --sysfs "$work/sys")
member=(setpriv --reuid=nobody --regid=nogroup --groups="$(getent group tillkick | cut -d: -f3)")
outsider=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
# A sanitizer build reads its suppressions as the client's user: from a folder it may enter.
if [[ ${LSAN_OPTIONS:-} =~ suppressions=([^:]+) ]]; then
  install -m 644 "${BASH_REMATCH[1]}" "$work/lsan.supp"
  LSAN_OPTIONS=${LSAN_OPTIONS/"${BASH_REMATCH[1]}"/$work/lsan.supp}
fi

# wait_socket: until a connection is taken there
wait_socket() {
  local deadline=$((SECONDS + 10))
  until [ -S "$socket" ]; do
    kill -0 "$pid" 2>/dev/null || fail "the service ended before its socket was there"
    [ $SECONDS -lt $deadline ] || fail "no socket at $socket"
    sleep 0.05
  done
}

# serving_as: Uid, capabilities and NoNewPrivs of the serving process, one line
serving_as() {
  grep -E '^(Uid|CapPrm|CapEff|NoNewPrivs):' "/proc/$pid/status" | tr -s '\t ' ' ' | tr '\n' ';'
}

# stop: TERM, as systemctl stop sends it; the service ends with 0
stop() {
  kill -TERM "$pid"
  local rc=0
  timeout 10 tail --pid="$pid" -f /dev/null || fail "the service did not end on TERM"
  wait "$pid" || rc=$?
  pid=""
  [ $rc = 0 ] || fail "the service ended with $rc on TERM"
}

uid=$(id -u tillkick-portd)
want_status="Uid: $uid $uid $uid $uid;CapPrm: 0000000000000000;CapEff: 0000000000000000;NoNewPrivs: 1;"

# ---- socket activation: the socket made, held and handed over on fd 3, with the unit's
# owner and mode put on it as systemd would
rm -f "$socket"
mkdir -p "$(dirname "$socket")"
systemd-socket-activate --seqpacket -l "$socket" "${service[@]}" 2>"$log" &
pid=$!
wait_socket
chgrp "$(sed -n 's/^SocketGroup=//p' $units/tillkick-portd.socket)" "$socket"
chmod "$(sed -n 's/^SocketMode=//p' $units/tillkick-portd.socket)" "$socket"
"${member[@]}" "$ports_check" "$library" granted 0 >"$work/client.log" 2>&1 ||
  { cat "$work/client.log" >&2; fail "the client of the group was not served"; }
status=$(serving_as)
[ "$status" = "$want_status" ] || fail "the activated service serves as: $status"
[ -f /run/tillkick-portd/held ] || fail "the activated service keeps no record in /run/tillkick-portd"
grep -q 'serving as uid' "$log" || fail "the activated service did not say that it serves"
stop

# ---- started by root with --listen, as where systemd does not run
rm -f "$socket"
"${service[@]}" --listen "$socket" 2>"$log" &
pid=$!
wait_socket
mode=$(stat -c '%U:%G %a' "$socket")
[ "$mode" = "root:tillkick 660" ] || fail "--listen made the socket $mode"
"${outsider[@]}" "$ports_check" "$library" denied >"$work/client.log" 2>&1 ||
  { cat "$work/client.log" >&2; fail "a user outside the group was not refused"; }
grep -q 'tillkick-portd: permission denied (is nobody in the group tillkick?)' "$work/client.log" ||
  fail "the outsider was not told why: $(cat "$work/client.log")"
"${member[@]}" "$ports_check" "$library" granted 0 >"$work/client.log" 2>&1 ||
  { cat "$work/client.log" >&2; fail "the client of the group was not served by --listen"; }
status=$(serving_as)
[ "$status" = "$want_status" ] || fail "the service started by hand serves as: $status"
# What tillkick-real-board status tells root about it.
board=$(tillkick-real-board status 2>&1) || fail "tillkick-real-board status failed: $board"
for want in "socket: $socket, root:tillkick 660 (no systemd: started by hand)" "held: nothing"; do
  grep -qxF "$want" <<<"$board" || fail "status lacks '$want': $board"
done
# Its own among the others that tests running beside this one may have started.
grep -qE "^service: running, pid( [0-9]+ \([^)]*\))* $pid \(tillkick-portd\)( |\$)" <<<"$board" ||
  fail "status does not list the service $pid: $board"
stop
[ ! -e "$socket" ] || [ -S "$socket" ] || fail "$socket is no socket"
echo "ok [service]"
