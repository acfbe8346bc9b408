#!/usr/bin/env bash
# Boots QEMU's q35 machine, whose emulated ICH9 LPC bridge sits at 00:1f.0, under TCG with
# Debian's kernel and an initramfs of busybox and the files under test with their ldd
# closure, runs guest-init.sh as the guest's /init and judges what it sends back over
# the serial console.
#   q35.sh BUILD_DIR XCLOSE PORTS_CHECK SERVICE
# The kernel is fetched once with apt-get into $TILLKICK_QEMU_CACHE (default
# /var/cache/tillkick-qemu) and taken from there after.
set -euo pipefail
build=$(realpath "$1") xclose=$(realpath "$2") ports_check=$(realpath "$3") service=$(realpath "$4")
here=$(dirname "$(realpath "$0")")
cache=${TILLKICK_QEMU_CACHE:-/var/cache/tillkick-qemu}
work=$(mktemp -d /tmp/tillkick-q35-XXXXXX)
trap '[ -n "${TILLKICK_QEMU_KEEP:-}" ] || rm -rf "$work"' EXIT
fail() { echo "FAIL [q35]: $*" >&2; exit 1; }
# shellcheck source=boot.sh
. "$here/boot.sh"
start=$SECONDS

# ---- the kernel: the package that linux-image-amd64 names, its vmlinuz kept
mkdir -p "$cache"
kernel_package() { apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }'; }
kernel=$(ls "$cache"/vmlinuz-* 2>/dev/null | head -n 1) || true
if [ -z "$kernel" ]; then
  pkg=$(kernel_package)
  if [ -z "$pkg" ]; then
    apt-get update -qq >/dev/null
    pkg=$(kernel_package)
  fi
  [ -n "$pkg" ] || fail "no linux-image-amd64 in the package lists"
  kernel="$cache/vmlinuz-${pkg#linux-image-}"
  (cd "$work" && apt-get -o APT::Sandbox::User=root download -qq "$pkg") || fail "apt-get download $pkg"
  deb=("$work"/"$pkg"_*.deb)
  dpkg-deb --fsys-tarfile "${deb[0]}" | tar -x -C "$work" --wildcards './boot/vmlinuz-*'
  mv "$work"/boot/vmlinuz-* "$cache/.vmlinuz.part" && mv "$cache/.vmlinuz.part" "$kernel"
  rm -f "${deb[@]}"
fi
echo "kernel $(basename "$kernel") ($((SECONDS - start)) s)"

# ---- the initramfs
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,run,etc,lib64,opt/bin,opt/lib/simboard}
mkdir -p "$root"/usr/lib/tillkick/kr50 "$root"/usr/lib/tillkick/ports "$root"/opt/ref/kr50
tree() { [ -e "$1" ] || return 0; mkdir -p "$root$(dirname "$1")"; cp -a "$1" "$root$1"; }

# The guest links busybox's applets itself at boot; forks are slow on a loaded host.
cp /bin/busybox "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
tools=(/usr/bin/Xvfb /usr/bin/xkbcomp /usr/bin/xdotool /usr/bin/xprop /usr/bin/xwd
  /usr/bin/setpriv /usr/sbin/getcap)
# ours: what is put where in the guest, the real-board files as the package installs them
ours=("$build/kr50/TillKick" /usr/lib/tillkick/kr50/TillKick
  "$build/drivers/ports/WinIo32.dll" /usr/lib/tillkick/ports/WinIo32.dll
  "$service" /usr/lib/tillkick/tillkick-portd
  "$build/kr50/TillKick" /opt/ref/kr50/TillKick
  "$build/drivers/simboard/WinIo32.dll" /opt/lib/simboard/WinIo32.dll
  "$ports_check" /opt/bin/ports_check
  "$xclose" /opt/bin/xclose)
cp --parents -L "${tools[@]}" "$root"
sources=()
for ((i = 0; i < ${#ours[@]}; i += 2)); do
  cp -L "${ours[i]}" "$root${ours[i + 1]}"
  sources+=("${ours[i]}")
done
# Every library any of them needs, at the path it has on the host.
mapfile -t libs < <(ldd "${tools[@]}" "${sources[@]}" |
  awk '/=> \// { print $3 } /^\t\/[^ ]+ \(/ { print $1 }' | sort -u)
cp --parents -L "${libs[@]}" "$root"
for t in /usr/share/X11/xkb /usr/share/X11/locale /usr/share/fonts/truetype/dejavu \
  /usr/share/fonts/truetype/liberation /etc/fonts /etc/ld.so.cache /var/cache/fontconfig; do
  tree "$t"
done
# tillkick-real-board enable's link
ln -s ../ports/WinIo32.dll "$root/usr/lib/tillkick/kr50/WinIo32.dll"
cp "$here/guest-init.sh" "$root/init"
chmod 755 "$root/init"
echo "files ($((SECONDS - start)) s)"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initrd.cpio"
echo "initramfs $(($(stat -c %s "$work/initrd.cpio") / 1048576)) MiB ($((SECONDS - start)) s)"

# ---- boot
boot_guest 240 1024 "console=ttyS0 rdinit=/init quiet loglevel=3 panic=-1"
cat "$work/results"

# ---- judge
get() { sed -n "s/^$1=//p" "$work/results" | head -n 1; }
grep -q '^done=' "$work/results" || fail "the guest did not finish"
for c in base0 outsider setbase base481 owner narrowed hold offtime stale greedy5-0 greedy20-0 \
  greedy5-1 greedy20-1; do
  grep -qx "check $c rc=0" "$work/results" || fail "library check '$c' failed"
done
grep -qx "check kill rc=137" "$work/results" || fail "the killed client did not die of SIGKILL"
[ "$(get "service file")" = "root:root 755 caps=0" ] || fail "the service's file is '$(get "service file")'"
[ "$(get "program caps")" = 0 ] || fail "the program holds a capability"
# Started by root with --listen: the socket for the group alone, its own state folder, and
# while it serves no capability, no new privileges, the service's own user.
for s in base0 base481 restart after; do
  [ "$(get "service.$s.socket")" = "root:tillkick 660" ] || fail "$s: socket is '$(get "service.$s.socket")'"
  st=$(get "service.$s.status")
  for want in 'Uid: 998 998 998 998;' 'Gid: 998 998 998 998;' 'CapPrm: 0000000000000000;' \
    'CapEff: 0000000000000000;' 'NoNewPrivs: 1;'; do
    grep -qF "$want" <<<"$st" || fail "$s: the serving process lacks '$want': $st"
  done
done
[ "$(get "state folder")" = "root:root 755" ] || fail "state folder is '$(get "state folder")'"
grep -q '^member stop rc=1 state=S .*Operation not permitted' "$work/results" ||
  fail "a member could stop the service: $(grep '^member stop' "$work/results")"
[ "$(get "stopped state")" = T ] || fail "the stopped client was not stopped: '$(get "stopped state")'"
[ "$(get service.base481.exit)" = 137 ] || fail "the service did not die of SIGKILL"
grep -qx 'detail outsider tillkick-portd: permission denied (is outsider in the group tillkick?)' \
  "$work/results" || fail "the outsider was not told why"
grep -q '^detail owner tillkick-portd: the ports are in use by another program (pid [0-9]*, user user)' \
  "$work/results" || fail "the second program was not told why"
grep -qx 'detail offtime ok a raise inside the off time refused' "$work/results" ||
  fail "a raise inside the off time was not refused"
for c in base0 base0-sim allones allones-sim; do
  [ "$(get "$c.box.name")" = '"Alarm"' ] || fail "$c: first box is '$(get "$c.box.name")', want the alarm"
  [ "$(get "$c.boxes_left")" = 0 ] || fail "$c: boxes left open"
  [ "$(get "$c.exit")" = 0 ] || fail "$c: exit $(get "$c.exit")"
done
# The real library in the same situation as the simulated board: the same box, pixel for
# pixel, and the same window after it.
for c in base0 allones outsider; do
  for k in box.size box.pixels window.size window.pixels boxes exit; do
    [ "$(get "$c.$k")" = "$(get "$c-sim.$k")" ] ||
      fail "$c: $k '$(get "$c.$k")' differs from the simulated board's '$(get "$c-sim.$k")'"
  done
done
[ "$(get outsider.box.name)" = '"Tillkick"' ] || fail "outsider: first box '$(get outsider.box.name)'"
grep -q '^outsider.out tillkick-portd: permission denied (is outsider in the group tillkick?)$' \
  "$work/results" || fail "the outsider's program did not say why"
# The two alarms tell different things: "Unable to get GPIO address, please check the
# chipset Settings!" is the longer text.
[ "$(get base0.box.pixels)" != "$(get allones.box.pixels)" ] || fail "the two alarms look the same"
w0=$(get base0.box.size | cut -dx -f1) w1=$(get allones.box.size | cut -dx -f1)
[ "$w0" -gt "$w1" ] || fail "the missing-base alarm ($w0) is not wider than the pin alarm ($w1)"

# ---- the wire, from QEMU's log of port writes: "SECONDS VALUE" per write to a port, up
# to the marks of the budget's cases (port 0x80), or after line FROM up to line TO
writes() {
  sed -n "$((${2:-0} + 1)),$((${3:-$first_mark} - 1))p" "$work/trace.log" | grep -F "addr $1 " |
    sed -n 's/^[0-9]*@\([0-9.]*\):.* value \(0x[0-9a-f]*\) size \([0-9]*\).*/\1 \2/p' || true
}
# mark VALUE: the trace's line of that mark
mark() { { grep -n "addr 0x80 value $1 size 1" "$work/trace.log" || true; } | head -n 1 | cut -d: -f1; }
first_mark=$(mark 0xa1)
[ -n "$first_mark" ] || fail "no mark of the budget's cases in QEMU's log"
mapfile -t lvl2 < <(writes 0x4b8)
printf 'GP_LVL2 (0x4B8) writes: %s\n' "${lvl2[*]}"
# Only the kick bits (pins 36 and 37: bits 4 and 5) change; every other bit is written as
# it reads, all ones here, since nothing answers at the bank.
kick=""
for w in "${lvl2[@]}"; do
  v=$((${w#* }))
  [ $((v | 0x30)) = $((0xFFFFFFFF)) ] || fail "a GP_LVL2 write changed other bits: ${w#* }"
  kick="$kick$(printf '%x' $((v & 0x30))) "
done
# GP_LVL (0x48C), from the library check: the register as it reads, then with KR40's kick
# bits (pins 26 and 28) low; the write that would have changed pin 0 never reached it.
lvl1=$(writes 0x48c | cut -d' ' -f2 | tr '\n' ' ')
[ "$lvl1" = "0xffffffff 0xebffffff " ] || fail "GP_LVL writes are '$lvl1'"
# kill: the client's lowering and raise, then the service's lowering as it goes away.
# stop and hold: the same raise, the watchdog's lowering after the on-time (1000 ms), and
# for hold the program's own, harmless. offtime: up 100 ms, down, the early raise not
# written, a later one and its lowering. The killed service: the raise, and the lowering
# by its guard.
want="0 30 0 0 30 0 0 30 0 0 0 30 0 30 0 0 30 0 "
[ "$kick" = "$want" ] || fail "GP_LVL2 kick bits written '$kick', want '$want'"
for i in 4 7; do
  gap=$(awk -v a="${lvl2[i]%% *}" -v b="${lvl2[i + 1]%% *}" 'BEGIN { printf "%d", (b - a) * 1000 }')
  echo "the watchdog lowered the held lines $gap ms after they were raised"
  [ "$gap" -ge 1000 ] && [ "$gap" -le 1300 ] || fail "the watchdog lowered after $gap ms, want 1000 ms"
done
early=$(awk -v a="${lvl2[12]%% *}" -v b="${lvl2[13]%% *}" 'BEGIN { printf "%d", (b - a) * 1000 }')
echo "offtime: the second raise written $early ms after the lowering"
[ "$early" -ge 100 ] || fail "a raise was written $early ms after the lowering, inside the off time"
grep -q '^portd base481 .*lowered GP_LVL2 bits 0x00000030 at 0x04B8 after the program went away$' \
  "$work/results" || fail "the service did not say that it lowered the killed client's lines"
grep -q '^portd base481 .*lowered GP_LVL2 bits 0x00000030 at 0x04B8 when the coil had used its 1000 ms$' \
  "$work/results" || fail "the service did not say that it lowered the held lines"
grep -q '^portd base481 .*lowered GP_LVL2 bits 0x00000030 at 0x04B8 that the last instance recorded as held$' \
  "$work/results" || fail "the killed service's guard did not say that it lowered the recorded lines"
# window_writes LINE: "PORT=VALUE" of each write into the GPIO window (0x480-0x4FF) after
# line LINE of the trace
window_writes() {
  tail -n +"$(($1 + 1))" "$work/trace.log" |
    sed -n "s/.* addr \(0x4[89a-f][0-9a-f]\) value \(0x[0-9a-f]*\) .* name 'io'.*/\1=\2/p"
}
# The killed service's guard lowers first: its lowering is the first port write into the
# GPIO window after the kill.
killed=$(head -n "$first_mark" "$work/trace.log" | grep -nF 'addr 0x4b8 ' | sed -n 17p | cut -d: -f1)
first=$(window_writes "$killed" | sed -n 1p)
[ "$first" = "0x4b8=0xffffffcf" ] || fail "the first write after the kill was '$first'"
# The coil's budget on real port instructions: a client that retries every raise at once,
# pulses of 5 and 20 ms, one line and the two lines swapped in one write. The duty from the
# GP_LVL2 writes between the marks: over the 10 s window at most half of it plus half the
# on-time (5.5 s), no single on-time past the on-time and the watchdog's latency.
# on_off: "SECONDS 1|0" per GP_LVL2 write between lines A and B
on_off() {
  writes 0x4b8 "$1" "$2" | while read -r t v; do echo "$t $(((v & 0x30) != 0))"; done
}
for n in 1 2 3 4; do
  case $n in 1) c="5 0" ;; 2) c="20 0" ;; 3) c="5 1" ;; 4) c="20 1" ;; esac
  from=$(mark "0xa$n")
  to=$(mark "0xa$((n + 1))")
  [ -n "$to" ] || to=$(mark 0xc0)
  read -r worst longest < <(on_off "$from" "$to" | awk '
    { t[NR] = $1; on[NR] = $2 }
    END {
      # intervals of power
      m = 0
      for (i = 1; i <= NR; i++) {
        if (on[i] && !up) { m++; s[m] = t[i]; up = 1 }
        if (!on[i] && up) { e[m] = t[i]; up = 0 }
      }
      if (up) e[m] = t[NR]
      worst = 0; longest = 0
      for (i = 1; i <= m; i++) {
        if (e[i] - s[i] > longest) longest = e[i] - s[i]
        sum = 0
        for (j = i; j <= m && s[j] < s[i] + 10; j++) sum += (e[j] < s[i] + 10 ? e[j] : s[i] + 10) - s[j]
        if (sum > worst) worst = sum
      }
      printf "%d %d\n", worst * 1000, longest * 1000
    }')
  set -- $c
  echo "duty q35 on_ms=$1 alternate=$2 worst10s_ms=$worst longest_ms=$longest"
  [ "$worst" -le 5500 ] || fail "the coil was powered $worst ms of 10 s (on $1 ms, alternate $2)"
  [ "$worst" -ge 3500 ] || fail "the greedy client got only $worst ms of 10 s (on $1 ms, alternate $2)"
  [ "$longest" -le 1100 ] || fail "the coil stayed up $longest ms at once (on $1 ms, alternate $2)"
done
# The stale lowering: the raise, then the lowering with every other bit as the register
# reads (all ones), though the client's value had pin 32 changed.
stale=$(writes 0x4b8 "$(mark 0xc0)" "$(wc -l <"$work/trace.log")" | cut -d' ' -f2 | head -n 2 | tr '\n' ' ')
[ "$stale" = "0xffffffff 0xffffffcf " ] || fail "the stale lowering wrote '$stale'"
# The kill loop: the lines down after each kill, by the guard, well inside the coil's
# budget (1000 ms). The figures are printed for the benchmark's table; under emulation on a
# busy host a guest's wake-up can take hundreds of milliseconds, so they are not a limit.
lat=()
for i in 1 2 3 4 5; do
  at=$(mark "0xb$i")
  [ -n "$at" ] || fail "no mark of kill $i"
  t0=$(sed -n "${at}s/^[0-9]*@\([0-9.]*\):.*/\1/p" "$work/trace.log")
  low=$(writes 0x4b8 "$at" "$(wc -l <"$work/trace.log")" | while read -r t v; do
    [ $((v & 0x30)) = 0 ] && { echo "$t"; break; }; done)
  [ -n "$low" ] || fail "kill $i: the lines were never lowered"
  lat+=("$(awk -v a="$t0" -v b="$low" 'BEGIN { printf "%d", (b - a) * 1000 }')")
done
sorted=$(printf '%s\n' "${lat[@]}" | sort -n | tr '\n' ' ')
echo "kill loop q35: lowered after ${sorted}ms; loop took $(awk -v a="$(get killloop.start)" -v b="$(get killloop.end)" 'BEGIN { printf "%.1f", b - a }') s"
for l in "${lat[@]}"; do [ "$l" -lt 1000 ] || fail "a kill's lines were lowered after $l ms"; done
grep -q '^portd after .*serving as uid' "$work/results" || fail "the service did not serve after the kill loop"

# The KR50 program's run after the watchdog cases (the pin alarm, no pulse): the service
# answers the bridge's registers from the configuration file in sysfs, and nothing reaches
# the GPIO window.
after=$(grep -nF 'addr 0x4b8 ' "$work/trace.log" | tail -n 1 | cut -d: -f1)
order=$(window_writes "$after" | tr '\n' ' ')
echo "GPIO window writes of the last program run: ${order:-none}"
[ -z "$order" ] || fail "the last program run wrote '$order' in the GPIO window"
echo "ok [q35] ($((SECONDS - start)) s)"
