#!/usr/bin/env bash
# Boots QEMU's q35 machine, whose emulated ICH9 LPC bridge sits at 00:1f.0, under TCG with
# Debian's kernel and an initramfs of busybox and the files under test with their ldd
# closure, runs guest-init.sh as the guest's /init and judges what it sends back over
# the serial console.
#   q35.sh BUILD_DIR XCLOSE PORTS_CHECK
# The kernel is fetched once with apt-get into $TILLKICK_QEMU_CACHE (default
# /var/cache/tillkick-qemu) and taken from there after.
set -euo pipefail
build=$(realpath "$1") xclose=$(realpath "$2") ports_check=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
cache=${TILLKICK_QEMU_CACHE:-/var/cache/tillkick-qemu}
work=$(mktemp -d /tmp/tillkick-q35-XXXXXX)
trap '[ -n "${TILLKICK_QEMU_KEEP:-}" ] || rm -rf "$work"' EXIT
fail() { echo "FAIL [q35]: $*" >&2; exit 1; }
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
  /usr/bin/setpriv /usr/sbin/setcap /usr/sbin/getcap)
# ours: what is put where in the guest, the real-board files as the package installs them
ours=("$build/kr50/TillKick" /usr/lib/tillkick/kr50/TillKick
  "$build/drivers/ports/WinIo32.dll" /usr/lib/tillkick/ports/WinIo32.dll
  "$build/drivers/ports/tillkick-portd" /usr/lib/tillkick/tillkick-portd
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
boot=$SECONDS
timeout 150 qemu-system-x86_64 -M q35 -accel tcg -m 1024 -smp 1 -no-reboot \
  -display none -vga none -nic none -monitor none -serial "file:$work/serial.log" \
  -trace "memory_region_ops_write,file=$work/trace.log" -msg timestamp=on \
  -kernel "$kernel" -initrd "$work/initrd.cpio" \
  -append "console=ttyS0 rdinit=/init quiet loglevel=3 panic=-1" ||
  { tail -n 30 "$work/serial.log" >&2; fail "qemu failed or timed out"; }
echo "guest ran $((SECONDS - boot)) s"
sed -n '/^==== results begin/,/^==== results end/p' "$work/serial.log" | sed '1d;$d' | tr -d '\r' |
  base64 -d >"$work/results" 2>/dev/null ||
  { tail -n 30 "$work/serial.log" >&2; fail "no results from the guest"; }
cat "$work/results"

# ---- judge
get() { sed -n "s/^$1=//p" "$work/results" | head -n 1; }
grep -q '^done=' "$work/results" || fail "the guest did not finish"
for c in base0 outsider nocap setbase base481 owner narrowed hold; do
  grep -qx "check $c rc=0" "$work/results" || fail "library check '$c' failed"
done
grep -qx "check kill rc=137" "$work/results" || fail "the killed client did not die of SIGKILL"
grep -q '^setcap rc=0 .*cap_sys_rawio=ep root:tillkick 750$' "$work/results" || fail "the helper's set-up in the guest"
[ "$(get "program caps")" = 0 ] || fail "the program holds a capability"
grep -qx 'detail outsider tillkick-portd: permission denied (is outsider in the group tillkick?)' \
  "$work/results" || fail "the outsider was not told why"
grep -q '^detail nocap tillkick-portd: ' "$work/results" || fail "the helper without its capability said nothing"
grep -q '^detail owner tillkick-portd: the ports are in use by another program' "$work/results" ||
  fail "the second program's helper did not say why"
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

# ---- the wire, from QEMU's log of port writes: "SECONDS VALUE" per write to a port
writes() {
  grep -F "addr $1 " "$work/trace.log" |
    sed -n 's/^[0-9]*@\([0-9.]*\):.* value \(0x[0-9a-f]*\) size \([0-9]*\).*/\1 \2/p'
}
mapfile -t lvl2 < <(writes 0x4b8)
printf 'GP_LVL2 (0x4B8) writes: %s\n' "${lvl2[*]}"
# The killed client: lowered, raised, then the helper's lowering of bits 4 and 5 of what
# the register reads (all ones: nothing answers there). The holding client: the same
# raise, the watchdog's lowering after the on-time (1000 ms), then its own, harmless.
vals=$(printf '%s\n' "${lvl2[@]}" | cut -d' ' -f2 | tr '\n' ' ')
[ "$vals" = "0x0 0x30 0xffffffcf 0x0 0x30 0xffffffcf 0xffffffcf " ] ||
  fail "GP_LVL2 writes are '$vals', want the kill and the hold cases with the helper's lowerings"
gap=$(awk -v a="${lvl2[4]%% *}" -v b="${lvl2[5]%% *}" 'BEGIN { printf "%d", (b - a) * 1000 }')
echo "the watchdog lowered the held lines $gap ms after they were raised"
[ "$gap" -ge 1000 ] && [ "$gap" -le 1300 ] || fail "the watchdog lowered after $gap ms, want 1000 ms"
grep -q '^detail kill tillkick-portd: lowered GP_LVL2 bits 0x00000030 at 0x04B8 after the program went away$' \
  "$work/results" || fail "the helper did not say that it lowered the killed client's lines"
grep -q '^detail hold tillkick-portd: lowered GP_LVL2 bits 0x00000030 at 0x04B8 after they stayed up 1000 ms$' \
  "$work/results" || fail "the helper did not say that it lowered the held lines"
# The KR50 program's run after the watchdog cases (the pin alarm, no pulse), in the order
# of the wire: the helper reads the bridge's id and GPIO base as it starts, then the program
# writes its three configuration addresses, and nothing reaches the GPIO window.
after=$(grep -nF 'addr 0x4b8 ' "$work/trace.log" | tail -n 1 | cut -d: -f1)
order=$(tail -n +"$((after + 1))" "$work/trace.log" | grep -E " name '(io|pci-conf-idx|pci-conf-data)'" |
  sed -n 's/.* addr \(0x[0-9a-f]*\) value \(0x[0-9a-f]*\) .*/\1=\2/p' |
  { grep -E '^0x(cf[89a-f]|4[89a-f][0-9a-f]|5[0-3][0-9a-f])=' || true; } | tr '\n' ' ')
echo "port writes of the last program run: $order"
[ "$order" = "0xcf8=0x8000f800 0xcf8=0x8000f848 0xcf8=0x8000f800 0xcf8=0x8000f848 0xcf8=0x8000f84c " ] ||
  fail "the last program run wrote '$order'"
echo "ok [q35] ($((SECONDS - start)) s)"
