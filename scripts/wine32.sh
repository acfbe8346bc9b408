#!/usr/bin/env bash
# Makes 32-bit Windows programs run under Wine on this machine, when they do not yet.
#
# Some x86-64 kernels (virtual machines among them) cannot run 32-bit x86 code. Wine's
# 32-bit loader then runs through qemu-i386, registered for i386 programs with
# binfmt_misc. Flag F opens the interpreter at registration, so the entry also works in
# other mount namespaces; it lasts until reboot. Needs root for the registration;
# scripts/deps.sh installs qemu-user-static, wine32 and wine32-preloader.
set -euo pipefail

wine32=/usr/lib/wine/wine
qemu=/usr/bin/qemu-i386-static
binfmt=/proc/sys/fs/binfmt_misc

runs() { "$wine32" --version >/dev/null 2>&1; }

if runs; then
  exit 0
fi
for f in "$wine32" "$qemu" /usr/lib/wine/wine-preloader; do
  [ -e "$f" ] || { echo "wine32.sh: $f is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "wine32.sh: 32-bit programs do not run here; run this script as root to register qemu-i386" >&2
  exit 1
fi

if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
  echo "wine32.sh: mounted binfmt_misc on $binfmt"
fi
if [ -e "$binfmt/qemu-i386" ]; then
  # An entry without flag F does not reach other mount namespaces: make it anew.
  echo -1 >"$binfmt/qemu-i386"
  echo "wine32.sh: removed the old qemu-i386 entry"
fi
# ELF, 32-bit, little-endian, executable or shared object, machine 3 (i386).
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
echo ":qemu-i386:M::$magic:$mask:$qemu:F" >"$binfmt/register"
echo "wine32.sh: registered $qemu for i386 programs (binfmt_misc, flag F)"

if ! runs; then
  echo "wine32.sh: $wine32 still does not run" >&2
  exit 1
fi
