# Shared by the scripts that boot QEMU's q35 machine; source it after setting `work`,
# `kernel` and `fail`.
# boot_guest SECONDS MEMORY_MB APPEND: boots the guest on $kernel and $work/initrd.cpio under
# TCG, its serial console in $work/serial.log and its port writes traced in $work/trace.log,
# then decodes what it sent between its results markers into $work/results.
boot_guest() {
  local boot=$SECONDS
  timeout "$1" qemu-system-x86_64 -M q35 -accel tcg -m "$2" -smp 1 -no-reboot \
    -display none -vga none -nic none -monitor none -serial "file:$work/serial.log" \
    -trace "memory_region_ops_write,file=$work/trace.log" -msg timestamp=on \
    -kernel "$kernel" -initrd "$work/initrd.cpio" -append "$3" ||
    { tail -n 30 "$work/serial.log" >&2; fail "qemu failed or timed out"; }
  echo "guest ran $((SECONDS - boot)) s"
  sed -n '/^==== results begin/,/^==== results end/p' "$work/serial.log" | sed '1d;$d' | tr -d '\r' |
    base64 -d >"$work/results" 2>/dev/null && [ -s "$work/results" ] ||
    { tail -n 30 "$work/serial.log" >&2; fail "no results from the guest"; }
}
