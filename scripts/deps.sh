#!/usr/bin/env bash
# Installs the Debian packages the build, the window and the tests need, when missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev
  libfltk1.3-dev libx11-dev
  fonts-liberation fonts-dejavu-core fontconfig
  xvfb xauth xdotool x11-apps x11-utils imagemagick
  libpng-dev dpkg-dev file desktop-file-utils
  time procps libxdamage-dev
  libcap2-bin util-linux qemu-system-x86 busybox-static cpio
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine wine64 fonts-wine
  clang-14 libclang-rt-14-dev
  # The 32-bit deliverables, run under wine32 through qemu-i386 (scripts/wine32.sh), and zipped.
  g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 wine32:i386 wine32-preloader:i386
  qemu-user-static zip unzip
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# wine32 comes from the i386 side of the archive.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "Adding the i386 architecture (for wine32)"
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
