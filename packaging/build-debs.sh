#!/usr/bin/env bash
# Builds the Linux packages tillkick and tillkick-portd as Debian builds them, from
# debian/ with dpkg-buildpackage, on a copy of this tree (dpkg-buildpackage writes its
# results beside the tree, and debhelper its work inside it).
#   packaging/build-debs.sh [OUT_DIR] [DPKG_BUILDPACKAGE_OPTIONS...]
# OUT_DIR: where the packages go (default build-debs/); the options default to -b (the
# binary packages; -F for the source package too). Needs the packages that debian/control
# names in Build-Depends, and dpkg-dev, debhelper and fakeroot.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$source/build-debs}")
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- -b

version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
tree=$out/tillkick-$version
rm -rf "$tree"
mkdir -p "$tree"
# The sources only: no build trees, no git, nothing an earlier package build left.
tar -C "$source" --exclude=./.git --exclude='./build*' --exclude=./run --exclude='./obj-*' \
  --exclude=./debian/tmp --exclude='./debian/.debhelper' --exclude='./debian/tillkick*/' \
  --exclude='./debian/files' --exclude='./debian/*.substvars' --exclude='./debian/*.log' \
  -cf - . | tar -C "$tree" -xf -
cd "$tree"
dpkg-buildpackage -us -uc "$@"
