#!/usr/bin/env bash
# The package's life as dpkg runs it: installed over the previous version (PREV_DEB, by
# default the same tree under a lower version), upgraded, removed and purged, with the
# maintainer scripts in a
# bare environment and no systemd running. The file system is then as it was before, but
# for what Debian's policy leaves: the system user and group, and the station folders in
# the homes, which are the users'.
#   lifecycle.sh DEB SCRATCH [PREV_DEB]
# as root in a mount namespace of its own (unshare -m): /usr, /etc, /var and /run are
# overlaid with folders in SCRATCH, so the machine is left as it was; exit code 77 when
# that cannot be.
set -euo pipefail
deb=$(realpath "$1") scratch=$2 prev=${3:+$(realpath "$3")}

name=lifecycle
log=/dev/null
# shellcheck source=../e2e/xsession.sh
. "$(dirname "$0")/../e2e/xsession.sh"
# shellcheck source=overlay.sh
. "$(dirname "$0")/overlay.sh"
overlay_system "$scratch" || exit 77

version=$(dpkg-deb -f "$deb" Version)
if [ -z "$prev" ]; then
  dpkg-deb -R "$deb" "$work/prev"
  sed -i "s/^Version: .*/Version: $version~prev/" "$work/prev/DEBIAN/control"
  prev=$work/prev.deb
  dpkg-deb --root-owner-group -b "$work/prev" "$prev" >/dev/null
fi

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
snapshot >"$work/before"

installed() { dpkg-query -W -f='${Version} ${db:Status-Abbrev}' tillkick 2>/dev/null || true; }

run_dpkg -i "$prev"
[ "$(installed)" = "$(dpkg-deb -f "$prev" Version) ii " ] || fail "after the first install: $(installed)"
lib=/usr/lib/tillkick
if [ -x /usr/sbin/tillkick-real-board ]; then
  tillkick-real-board enable kr50 >/dev/null
  # as tillkick-real-board set a program up when the package kept its libraries in share/
  [ -L $lib/kr40/WinIo32.dll ] || ln -s ../../../share/tillkick/ports/WinIo32.dll $lib/kr40/WinIo32.dll
fi
# A user's station folder, made by the wrapper; without a display the program then ends.
home=$work/home
mkdir "$home"
(cd "$home" && HOME=$home DISPLAY='' tillkick-kr50 --station >/dev/null 2>&1) || true
[ -L "$home/.local/share/tillkick/kr50/WinIo32.dll" ] || fail "the wrapper made no station folder"

run_dpkg -i "$deb"
[ "$(installed)" = "$version ii " ] || fail "after the upgrade: $(installed)"
if [ -e $lib/ports/WinIo32.dll ]; then
  for p in kr50 kr40; do
    [ "$(readlink $lib/$p/WinIo32.dll)" = ../ports/WinIo32.dll ] && [ -f $lib/$p/WinIo32.dll ] ||
      fail "after the upgrade the $p program's link is $(readlink $lib/$p/WinIo32.dll || echo gone)"
  done
fi

run_dpkg -r tillkick
snapshot >"$work/removed"
diff -u <(grep '^/usr' "$work/before") <(grep '^/usr' "$work/removed") >&2 ||
  fail "the removal left this under /usr (+) or took it (-)"
run_dpkg --purge tillkick
[ -z "$(installed | grep -v ' un $' || true)" ] || fail "after the purge: $(installed)"
snapshot >"$work/purged"
diff -u "$work/before" "$work/purged" >&2 || fail "the purge left this (+) or took it (-)"

getent group tillkick >/dev/null || fail "the purge took the group tillkick"
[ -L "$home/.local/share/tillkick/kr50/WinIo32.dll" ] || fail "the purge took the user's station folder"
echo "ok [lifecycle]"
