#!/usr/bin/env bash
# The port service under the real systemd: boots QEMU's q35 machine (its emulated ICH9,
# real port instructions, TCG) with systemd as PID 1 from an initramfs of a Debian
# bookworm minbase, with the service, its units and its sleep hook where the package puts
# them and the socket enabled; systemd-guest.sh then kills the serving instance five times
# within about 2 s with a member's kick lines up, and suspends the machine with a line up.
# Judged from QEMU's log of port writes: each kill's lines low within 200 ms, the units
# never "failed", a member served again after the loop, the lines low before the machine
# sleeps and a raise accepted once it has woken.
#   systemd_killloop.sh BUILD_DIR
# BUILD_DIR holds tillkick-portd, the real-port library and ports_check (configured with
# -DTILLKICK_QEMU_TEST=ON). Needs root. The root file system is made once with debootstrap
# (network: the mirror of /etc/apt/sources.list*) in $TILLKICK_SYSTEMD_ROOTFS (default
# $TILLKICK_QEMU_CACHE/bookworm-systemd, the cache /var/cache/tillkick-qemu), and the
# kernel is the one q35.sh keeps there.
set -euo pipefail
build=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
packaging=$here/../../packaging
cache=${TILLKICK_QEMU_CACHE:-/var/cache/tillkick-qemu}
rootfs=${TILLKICK_SYSTEMD_ROOTFS:-$cache/bookworm-systemd}
work=$(mktemp -d /tmp/tillkick-systemd-XXXXXX)
trap '[ -n "${TILLKICK_QEMU_KEEP:-}" ] || rm -rf "$work"' EXIT
fail() { echo "FAIL [systemd]: $*" >&2; exit 1; }
# shellcheck source=boot.sh
. "$here/boot.sh"
start=$SECONDS
service=$build/drivers/portd/tillkick-portd
library=$build/drivers/ports/WinIo32.dll
check=$build/tests/ports_check
for f in "$service" "$library" "$check"; do [ -x "$f" ] || [ -f "$f" ] || fail "no $f"; done
kernel=$(ls "$cache"/vmlinuz-* 2>/dev/null | head -n 1) || true
[ -n "$kernel" ] || fail "no kernel in $cache: run q35.sh once"

# ---- the root file system, once
mirror() {
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\(http[^ ]*\) .*/\2/p; s/^URIs: *\(http[^ ]*\).*/\1/p' |
    grep -v security | head -n 1
}
if [ ! -x "$rootfs/lib/systemd/systemd" ]; then
  m=$(mirror)
  [ -n "$m" ] || m=http://deb.debian.org/debian
  rm -rf "$rootfs.part"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,procps bookworm "$rootfs.part" "$m" \
    >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap"; }
  rm -rf "$rootfs.part"/usr/share/{doc,man,locale,info} "$rootfs.part"/var/cache/apt/* \
    "$rootfs.part"/var/lib/apt/lists/*
  mv "$rootfs.part" "$rootfs"
  rm -f "$rootfs.cpio"
fi
if [ ! -s "$rootfs.cpio" ] || [ "$rootfs.cpio" -ot "$rootfs" ]; then
  (cd "$rootfs" && find . | cpio -o -H newc --quiet) >"$rootfs.cpio.part"
  mv "$rootfs.cpio.part" "$rootfs.cpio"
fi
echo "root file system ($((SECONDS - start)) s)"

# ---- what goes on top: the package's files, its users, the test
# Under usr/: /lib is a link to usr/lib in bookworm, and a folder of that name in the
# second archive would replace it.
top=$work/top
mkdir -p "$top"/usr/lib/tillkick/ports "$top"/etc/systemd/system/sockets.target.wants \
  "$top"/usr/lib/systemd/system-sleep "$top"/etc/systemd/system/multi-user.target.wants \
  "$top"/etc/tillkick "$top"/opt/bin "$top"/usr/lib/systemd/system
install -m 0755 "$service" "$top"/usr/lib/tillkick/tillkick-portd
install -m 0644 "$library" "$top"/usr/lib/tillkick/ports/WinIo32.dll
install -m 0644 "$packaging"/tillkick-portd.service "$packaging"/tillkick-portd.socket \
  "$top"/usr/lib/systemd/system/
install -m 0755 "$packaging"/tillkick-portd.sleep "$top"/usr/lib/systemd/system-sleep/tillkick-portd
install -m 0755 "$check" "$top"/opt/bin/ports_check
install -m 0755 "$here"/systemd-guest.sh "$top"/opt/bin/systemd-guest
# As deb-systemd-helper enable leaves the socket.
ln -s /lib/systemd/system/tillkick-portd.socket \
  "$top"/etc/systemd/system/sockets.target.wants/tillkick-portd.socket
# As the postinst's addgroup and adduser leave them, and a member "user".
cp "$rootfs"/etc/{passwd,group,shadow} "$top"/etc/
echo 'tillkick-portd:x:990:990::/nonexistent:/usr/sbin/nologin' >>"$top"/etc/passwd
echo 'user:x:1000:1000::/tmp:/bin/sh' >>"$top"/etc/passwd
printf 'tillkick:x:1100:user\ntillkick-portd:x:990:\nuser:x:1000:\n' >>"$top"/etc/group
# KR50's kick pins, as tillkick-real-board enable kr50 writes them.
echo 'kick_pins=36,37' >"$top"/etc/tillkick/portd.conf
cat >"$top"/etc/systemd/system/tillkick-killloop.service <<'EOF'
[Unit]
Description=TillKick kill loop under systemd
After=sockets.target basic.target
[Service]
Type=oneshot
ExecStart=/opt/bin/systemd-guest
StandardOutput=journal+console
EOF
ln -s ../tillkick-killloop.service "$top"/etc/systemd/system/multi-user.target.wants/
# Nothing on the serial console but the results; no machine id to commit.
ln -s /dev/null "$top"/etc/systemd/system/serial-getty@ttyS0.service
ln -s /dev/null "$top"/etc/systemd/system/getty@tty1.service
ln -s /dev/null "$top"/etc/systemd/system/systemd-logind.service
chmod 755 "$top"
(cd "$top" && find . | cpio -o -H newc --quiet) >"$work/top.cpio"
cat "$rootfs.cpio" "$work/top.cpio" >"$work/initrd.cpio"
echo "initramfs $(($(stat -c %s "$work/initrd.cpio") / 1048576)) MiB ($((SECONDS - start)) s)"

# ---- boot
boot_guest 300 2048 "console=ttyS0 rdinit=/sbin/init quiet loglevel=3 systemd.show_status=0 panic=-1"
cat "$work/results"

# ---- judge, from QEMU's log: "SECONDS VALUE" of the GP_LVL2 writes and the marks
get() { sed -n "s/^$1=//p" "$work/results" | head -n 1; }
grep -q '^done=' "$work/results" || fail "the guest did not finish"
grep -E "addr 0x(4b8|80) " "$work/trace.log" |
  sed -n 's/^[0-9]*@\([0-9.]*\):.* addr \(0x[0-9a-f]*\) value \(0x[0-9a-f]*\) .*/\1 \2 \3/p' >"$work/wire"
# after MARK: ms from the mark to the first lowering of the kick bits after it (0 when they
# were low at the mark already), and from the raise before that lowering
after() {
  local t="" up="" down="" at port value
  while read -r at port value; do
    if [ "$port" = 0x4b8 ] && [ $((value & 0x30)) = $((0x30)) ]; then up=$at down=""; fi
    if [ "$port" = 0x4b8 ] && [ $((value & 0x30)) = 0 ] && [ -n "$up" ] && [ -z "$down" ]; then
      down=$at
      [ -n "$t" ] && break
    fi
    if [ "$port" = 0x80 ] && [ "$value" = "$1" ]; then
      t=$at
      [ -n "$down" ] && break
    fi
  done <"$work/wire"
  [ -n "$t" ] && [ -n "$down" ] || return 1
  awk -v t="$t" -v r="$up" -v l="$down" \
    'BEGIN { printf "%d %d\n", (l > t ? l - t : 0) * 1000, (l - r) * 1000 }'
}
lat=()
for i in 1 2 3 4 5; do
  read -r l on < <(after "0xb$i") || fail "kill $i: the lines were never lowered"
  echo "kill $i: lowered $l ms after the kill, $on ms after the raise"
  lat+=("$l")
done
sorted=$(printf '%s\n' "${lat[@]}" | sort -n | tr '\n' ' ')
loop=$(awk -v a="$(get killloop.start)" -v b="$(get killloop.end)" 'BEGIN { printf "%.1f", b - a }')
echo "kill loop under systemd: lowered after ${sorted}ms (median $(echo "$sorted" | cut -d' ' -f3)); 5 kills in $loop s"
read -r sl son < <(after 0xc1) || fail "the lines were not lowered before the machine slept"
# Under emulation the hook may come after the on-time's end: then the watchdog lowered them.
by="the watchdog (the on-time ended first)"
grep -q 'before the machine sleeps$' "$work/results" && by="the sleep hook"
echo "suspend: lowered $sl ms after systemctl suspend, $son ms after the raise, by $by"
# The units: restarted every time, never "failed", and a member served after the loop.
grep -q '^after tillkick-portd.service .*NRestarts=5 ActiveState=active' "$work/results" ||
  fail "the service after the loop: $(grep '^after tillkick-portd.service' "$work/results")"
grep -q '^after tillkick-portd.socket .*ActiveState=active' "$work/results" ||
  fail "the socket after the loop: $(grep '^after tillkick-portd.socket' "$work/results")"
! grep -qE "start-limit|Start request repeated|tillkick-portd.socket: Failed" "$work/results" ||
  fail "a unit hit a limit: $(grep -E 'start-limit|repeated|socket: Failed' "$work/results" | head -n 1)"
grep -qx "served again ok" "$work/results" || fail "no member was served after the loop"
[ "$son" -le 1100 ] || fail "the lines stayed up $son ms before the machine slept"
grep -q 'the machine goes to sleep: no raise until it has woken$' "$work/results" ||
  fail "the sleep hook did not run"
grep -q 'the machine has woken$' "$work/results" || fail "the wake hook did not run"
grep -qx 'raise after wake ok' "$work/results" || fail "no raise was accepted after the machine woke"
for l in "${lat[@]}"; do [ "$l" -le 200 ] || fail "a kill's lines were lowered after $l ms"; done
echo "ok [systemd] ($((SECONDS - start)) s)"
