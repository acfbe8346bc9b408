#!/usr/bin/env bash
# The packages' life as dpkg runs it, with the maintainer scripts in a bare environment,
# without systemd or with it (--systemd): tillkick installed alone and purged; then the real 1.0.0 package
# (tillkick_1.0.0_amd64.deb beside this script, built from the last commit before the
# split) set up for a real board, upgraded to both packages, the service started by hand,
# both removed and purged. Each listing is diffed against the one before the packages
# came: only what Debian's policy leaves may stay (the system user and group, and the
# station folders in the homes, which are the users').
#   lifecycle.sh [--systemd] DEB PORTD_DEB SCRATCH [MEM_SERVICE PORT_SPACE]
# Without systemd, and given the service's test build and the tool that makes its port
# space, the service is started by hand as root, and removing the package must stop it.
# With --systemd, a systemctl of the test's stands in for a running systemd (the scripts
# see /run/systemd/system) and records what the scripts ask of it.
# As root in a mount namespace of its own (unshare -m): /usr, /etc, /var and /run are
# overlaid with folders in SCRATCH, so the machine is left as it was; exit code 77 when
# that cannot be.
set -euo pipefail
systemd=0
[ "${1:-}" = --systemd ] && { systemd=1; shift; }
deb=$(realpath "$1") portd_deb=$(realpath "$2") scratch=$3
mem_service=${4:+$(realpath "$4")} port_space=${5:+$(realpath "$5")}
prev=$(dirname "$(realpath "$0")")/tillkick_1.0.0_$(dpkg --print-architecture).deb

name=lifecycle
log=/dev/null
# shellcheck source=../e2e/xsession.sh
. "$(dirname "$0")/../e2e/xsession.sh"
# shellcheck source=overlay.sh
. "$(dirname "$0")/overlay.sh"
overlay_system "$scratch" || exit 77
version=$(dpkg-deb -f "$deb" Version)
socket=/run/tillkick/portd.sock
if [ $systemd = 1 ]; then
  # systemctl as a running systemd answers: what is about the unit files from the machine's
  # own systemctl on the files alone (--root), every job recorded and done, no unit active
  cp /usr/bin/systemctl "$work/systemctl"
  cat >/usr/bin/systemctl <<STUB
#!/bin/sh
echo "\$*" >>/run/systemctl.log
case " \$* " in
  *" --version "*) echo "systemd 252 (252)" ;;
  *" preset "* | *" enable "* | *" disable "* | *" is-enabled "* | *" mask "* | *" unmask "*)
    exec "$work/systemctl" --root=/ "\$@" ;;
  *" is-active "*) exit 3 ;;
esac
exit 0
STUB
  mkdir -p /run/systemd/system
  : >/run/systemctl.log
  # a container's policy (exit 101: start nothing) is not a running system's
  rm -f /usr/sbin/policy-rc.d
  mem_service=""
fi
# asked PATTERN: the scripts asked systemd for that since the last look
asked() { grep -qE -- "$1" /run/systemctl.log 2>/dev/null; }
looked() { [ $systemd = 0 ] || : >/run/systemctl.log; }

# dpkg as apt runs it from a service: a bare environment with the standard PATH
run_dpkg() {
  echo "== dpkg $*" >>"$work/dpkg.log"
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg "$@" >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg $* failed"; }
}

# Every path with its type, mode and owner. dpkg's own records and logs, and the caches that
# other packages' triggers rebuild (manual page index, linker cache), change with any
# package; in /run only what is ours is looked at, as the machine's services write there.
snapshot() {
  { find /usr /etc /var \( -path /var/lib/dpkg -o -path /var/log -o -path /var/cache/debconf \
      -o -path /var/cache/man -o -path /var/cache/ldconfig \) -prune -o -printf '%p %y %#m %u:%g\n'
    find /run -maxdepth 1 -name 'tillkick*' -printf '%p %y %#m %u:%g\n'
  } | LC_ALL=C sort
}
installed() { dpkg-query -W -f='${Version} ${db:Status-Abbrev}' "$1" 2>/dev/null || true; }
service_runs() { pgrep -f '^/usr/lib/tillkick/tillkick-portd' >/dev/null; }
snapshot >"$work/before"

# ---- tillkick alone: no user, no group, no unit, no service
run_dpkg -i "$deb"
[ "$(installed tillkick)" = "$version ii " ] || fail "tillkick alone: $(installed tillkick)"
snapshot >"$work/alone"
added=$(comm -13 "$work/before" "$work/alone" | grep -v '^/usr/' || true)
[ -z "$added" ] || fail "installing tillkick alone made this outside /usr: $added"
getent passwd tillkick-portd >/dev/null && fail "installing tillkick alone made the user tillkick-portd"
if service_runs || [ -e $socket ]; then fail "installing tillkick alone started the service"; fi
if asked tillkick; then fail "installing tillkick alone asked systemd: $(cat /run/systemctl.log)"; fi
run_dpkg --purge tillkick
snapshot >"$work/purged"
diff -u "$work/before" "$work/purged" >&2 || fail "tillkick's purge left this (+) or took it (-)"

# ---- the real 1.0.0 package, set up for the KR50 board with its links under /usr
lib=/usr/lib/tillkick
home=$work/home
mkdir "$home"
if [ -f "$prev" ]; then
  run_dpkg -i "$prev"
  [ "$(installed tillkick)" = "1.0.0 ii " ] || fail "after installing 1.0.0: $(installed tillkick)"
  tillkick-real-board enable kr50 >/dev/null
  [ -L $lib/kr50/WinIo32.dll ] || fail "1.0.0's tillkick-real-board made no link"
  # A user's station folder, made by the wrapper; without a display the program then ends.
  (cd "$home" && HOME=$home DISPLAY='' tillkick-kr50 --station >/dev/null 2>&1) || true
  [ -L "$home/.local/share/tillkick/kr50/WinIo32.dll" ] || fail "the wrapper made no station folder"
else
  echo "no 1.0.0 package for $(dpkg --print-architecture): installed fresh"
fi

# ---- the upgrade: the choice moves to /etc, the board's kick lines are allowed
looked
run_dpkg -i "$deb"
if [ $systemd = 1 ] && [ -f "$prev" ]; then
  asked 'stop tillkick-portd\.socket tillkick-portd\.service' ||
    fail "the upgrade did not stop 1.0.0's service: $(cat /run/systemctl.log)"
fi
looked
run_dpkg -i "$portd_deb"
hash -r  # tillkick-real-board moved to /usr/bin
for p in tillkick tillkick-portd; do
  [ "$(installed $p)" = "$version ii " ] || fail "after the upgrade $p is $(installed $p)"
done
for p in kr50 kr40; do
  [ ! -e $lib/$p/WinIo32.dll ] && [ ! -L $lib/$p/WinIo32.dll ] || fail "the upgrade left $lib/$p/WinIo32.dll"
done
for unit in tillkick-portd.socket tillkick-portd.service; do
  [ -f /lib/systemd/system/$unit ] || fail "after the upgrade there is no /lib/systemd/system/$unit"
done
[ -L /etc/systemd/system/sockets.target.wants/tillkick-portd.socket ] || fail "the socket unit is not enabled"
getent group tillkick >/dev/null && getent passwd tillkick-portd >/dev/null || fail "no user or group"
if [ $systemd = 1 ]; then
  # the socket started on install; the service is left to its socket
  asked '(^| )start tillkick-portd\.socket' || fail "installing tillkick-portd did not start the socket: $(cat /run/systemctl.log)"
  if asked '(^| )start tillkick-portd\.service'; then fail "installing tillkick-portd started the service"; fi
  # an upgrade (here: the same version again) restarts the socket, and with it a running
  # service (which Requires= it)
  looked
  run_dpkg -i "$portd_deb"
  asked '(^| )restart tillkick-portd\.socket' ||
    fail "an upgrade of tillkick-portd asked systemd: $(cat /run/systemctl.log)"
fi
if [ -f "$prev" ]; then
  grep -qx 'board=kr50' /etc/tillkick/real-board || fail "the choice: $(cat /etc/tillkick/real-board 2>&1)"
  grep -qx 'kick_pins=36,37' /etc/tillkick/portd.conf || fail "the settings: $(cat /etc/tillkick/portd.conf 2>&1)"
else
  tillkick-real-board enable kr50
fi
status=$(HOME=$home tillkick-real-board status)
grep -qx "kr50 station: $home/.local/share/tillkick/kr50, the real-port library; the next start from the menu links the library the program uses now" <<<"$status" ||
  grep -qx "kr50 station: $home/.local/share/tillkick/kr50, the real-port library" <<<"$status" ||
  fail "status after the upgrade: $status"
(cd "$home" && HOME=$home DISPLAY='' tillkick-kr50 --station >/dev/null 2>&1) || true
cmp -s "$home/.local/share/tillkick/kr50/WinIo32.dll" $lib/ports/WinIo32.dll ||
  fail "after the upgrade the KR50 station does not use the real-port library"

# ---- the service started by hand, where systemd does not run (its test build in the
# installed binary's place, on a port space of its own)
if [ -n "$mem_service" ]; then
  install -m 755 "$mem_service" $lib/tillkick-portd
  "$port_space" "$work/ports.mem"
  mkdir -p "$work/sys/bus/pci/devices/0000:00:1f.0"
  { printf '\x86\x80\x18\x29'; head -c 252 /dev/zero; } >"$work/sys/bus/pci/devices/0000:00:1f.0/config"
  mkdir -p /run/tillkick
  setsid $lib/tillkick-portd --port-space "$work/ports.mem" --sysfs "$work/sys" --listen $socket \
    </dev/null >"$work/service.log" 2>&1 &
  prog_pid=$!  # ended on the way out if the removal does not
  deadline=$((SECONDS + 10))
  until [ -S $socket ]; do
    [ $SECONDS -lt $deadline ] || { cat "$work/service.log" >&2; fail "the service made no socket"; }
    sleep 0.05
  done
  service_runs || fail "the service started by hand does not run"
fi

# ---- remove: the service stopped, /usr as before, the choice kept
looked
run_dpkg -r tillkick-portd tillkick
if [ $systemd = 1 ]; then
  asked 'stop tillkick-portd\.socket' ||
    fail "the removal did not stop the units: $(cat /run/systemctl.log)"
fi
if service_runs; then fail "the removal left the service running"; fi
prog_pid=""
[ ! -e $socket ] || fail "the removal left the socket"
snapshot >"$work/removed"
diff -u <(grep '^/usr' "$work/before") <(grep '^/usr' "$work/removed") >&2 ||
  fail "the removal left this under /usr (+) or took it (-)"
grep -qx 'board=kr50' /etc/tillkick/real-board || fail "the removal took the choice"
grep -qx 'kick_pins=36,37' /etc/tillkick/portd.conf || fail "the removal took the settings"

# ---- purge: all as before but the user, the group and the homes
run_dpkg --purge tillkick-portd tillkick
for p in tillkick tillkick-portd; do
  [ -z "$(installed $p | grep -v ' un $' || true)" ] || fail "after the purge $p is $(installed $p)"
done
snapshot >"$work/purged"
diff -u "$work/before" "$work/purged" >&2 || fail "the purge left this (+) or took it (-)"
getent group tillkick >/dev/null || fail "the purge took the group tillkick"
[ -L "$home/.local/share/tillkick/kr50/WinIo32.dll" ] || fail "the purge took the user's station folder"
echo "ok [lifecycle$([ $systemd = 0 ] || echo ', systemd')]"
