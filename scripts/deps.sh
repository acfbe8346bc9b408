#!/usr/bin/env bash
# Installs the Debian packages of the groups named (all groups when none is), when missing.
#   scripts/deps.sh [--quiet] [window] [tests] [windows] [board]
# window: build the Linux programs and open their window; tests: the tests, the package
# test, the fuzz targets and the benchmarks; windows: the Windows builds and Wine;
# board: the emulated-board test (QEMU's q35). --quiet: one line saying what it installs,
# apt's own output only when it fails.
set -euo pipefail

declare -A group label
label[window]="the Linux window"
group[window]="cmake ninja-build g++ pkg-config libfltk1.3-dev libpng-dev scdoc
  libatk1.0-dev libatk-bridge2.0-dev fonts-liberation fonts-dejavu-core fontconfig"
label[tests]="the tests"
group[tests]="pkg-config libgtest-dev libgmock-dev libx11-dev libxdamage-dev
  xvfb xauth xdotool x11-apps x11-utils imagemagick
  dpkg-dev file desktop-file-utils lintian man-db time procps libcap2-bin util-linux systemd
  clang-14 libclang-rt-14-dev dbus at-spi2-core python3-pyatspi
  orca speech-dispatcher openbox"
label[windows]="the Windows builds"
group[windows]="g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine wine64 fonts-wine
  g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 wine32:i386 wine32-preloader:i386
  qemu-user-static zip unzip"
label[board]="the emulated board"
group[board]="qemu-system-x86 busybox-static cpio"
order=(window tests windows board)

quiet=0
[ "${1:-}" = --quiet ] && { quiet=1; shift; }
[ $# -gt 0 ] || set -- "${order[@]}"
missing=() names=()
for g in "$@"; do
  [ -n "${group[$g]:-}" ] || { echo "deps.sh: no group $g (${order[*]})" >&2; exit 2; }
  names+=("${label[$g]}")
  for p in ${group[$g]}; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
done
[ ${#missing[@]} -eq 0 ] && exit 0

list=${names[0]}
for n in "${names[@]:1}"; do list="$list, $n"; done
echo "Installing the packages for $list: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
[ $quiet = 1 ] && log=$(mktemp /tmp/tillkick-deps-XXXXXX.log)
as_root() {
  if [ $quiet = 0 ]; then "${sudo_cmd[@]}" "$@"; return; fi
  "${sudo_cmd[@]}" "$@" >>"$log" 2>&1 || { cat "$log" >&2; echo "deps.sh: $* failed" >&2; exit 1; }
}
# wine32 comes from the i386 side of the archive.
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
  ! dpkg --print-foreign-architectures | grep -qx i386; then
  [ $quiet = 1 ] || echo "Adding the i386 architecture (for wine32)"
  as_root dpkg --add-architecture i386
fi
as_root apt-get -o DPkg::Lock::Timeout=900 update -qq
as_root apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
[ $quiet = 0 ] || rm -f "$log"
exit 0
