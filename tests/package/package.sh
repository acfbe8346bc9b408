#!/usr/bin/env bash
# Builds the Debian package from a finished build, unpacks it into a scratch root, checks
# what it ships, runs the unpacked KR40 program through its wrapper on the packaged
# simulated board in a real window on a virtual X server, and then each menu entry
# (menu.sh), on the package installed when root; as root also the package's install,
# upgrade, removal and purge (lifecycle.sh).
#   package.sh BUILD_DIR XCLOSE VERSION SOURCE_DIR [MEM_SERVICE PORTS_CHECK PORT_SPACE]
# With the last three (the port service's test build, the q35 guest's library check and
# the tool that makes a port space), the installed service is started for a client too
# (service.sh).
# Every wait is bounded; a run that does not finish fails.
set -euo pipefail
build=$(realpath "$1") xclose=$(realpath "$2") version=$3 source=$(realpath "$4")
service_test=("${@:5}")

name=package
# shellcheck source=../e2e/xsession.sh
. "$(dirname "$0")/../e2e/xsession.sh"
log=$work/run/wire.log

# ---- build the package from the build as it stands (cpack installs, it does not build)
cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "want one .deb, got: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "tillkick_${version}_${arch}.deb" ] || fail "package file named $(basename "$deb")"

# ---- Debian's own checker; a tag that is right for the package is overridden in it, with
# the reason
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports errors or warnings"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tillkick ] || fail "package name '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "version '$(field Version)', want $version"
[ "$(field Architecture)" = "$arch" ] || fail "architecture '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no maintainer"
[ -n "$(field Description)" ] || fail "no description"

# Depends as one name a line, version constraints dropped.
depends=$(field Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/^ *//; s/ *$//' | sed '/^$/d')
echo "Depends: $(field Depends)"
for need in libfltk1.3 fonts-liberation libc6 libstdc++6 adduser; do
  grep -qx "$need" <<<"$depends" || fail "Depends lacks $need"
done
# What only the build and the tests use must not be forced on users.
for test_only in xvfb xauth xdotool x11-apps imagemagick libgtest-dev libgmock-dev cmake \
  ninja-build g++ libfltk1.3-dev libx11-dev libpng-dev dpkg-dev desktop-file-utils; do
  if grep -qx "$test_only" <<<"$depends"; then fail "Depends names $test_only"; fi
done

# ---- unpack and check the layout
root="$work/root"
dpkg -x "$deb" "$root"
(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/files"
sort >"$work/want" <<EOF
usr/bin/tillkick-kr40
usr/bin/tillkick-kr50
usr/lib/systemd/system/tillkick-portd.service
usr/lib/systemd/system/tillkick-portd.socket
usr/lib/tillkick/kr40/TillKick
usr/lib/tillkick/kr50/TillKick
usr/lib/tillkick/ports/WinIo32.dll
usr/lib/tillkick/ports/WinIo32.sys
usr/lib/tillkick/simboard/WinIo32.dll
usr/lib/tillkick/simboard/WinIo32.sys
usr/lib/tillkick/station.sh
usr/lib/tillkick/tillkick-portd
usr/sbin/tillkick-real-board
usr/share/applications/tillkick-kr40.desktop
usr/share/applications/tillkick-kr50.desktop
usr/share/doc/tillkick/changelog.gz
usr/share/doc/tillkick/copyright
usr/share/icons/hicolor/32x32/apps/tillkick.png
usr/share/man/man1/tillkick-kr40.1.gz
usr/share/man/man1/tillkick-kr50.1.gz
usr/share/man/man8/tillkick-portd.8.gz
usr/share/man/man8/tillkick-real-board.8.gz
EOF
diff -u "$work/want" "$work/files" >&2 || fail "package files differ from the layout above"

# A manual page for each command, which man renders without a warning.
for cmd in "$root"/usr/bin/* "$root"/usr/sbin/*; do
  page=$(find "$root/usr/share/man" -name "$(basename "$cmd").[18].gz")
  [ -n "$page" ] || fail "no manual page for $(basename "$cmd")"
done
for page in "$root"/usr/share/man/man*/*.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot render $page"
  [ -z "$warnings" ] || fail "man warns about $(basename "$page"): $warnings"
done

for dir in kr50 kr40; do
  prog="$root/usr/lib/tillkick/$dir/TillKick"
  wrapper="$root/usr/bin/tillkick-$dir"
  [ -x "$prog" ] || fail "$prog is not executable"
  [ -x "$wrapper" ] || fail "$wrapper is not executable"
  file -b "$prog" | grep -qE '^ELF .*executable' || fail "$dir program is $(file -b "$prog")"
  if readelf -d "$prog" | grep -qE '\((RPATH|RUNPATH)\)'; then fail "$dir program has a run path"; fi
  sh -n "$wrapper" || fail "$wrapper is not a valid sh script"

  entry="$root/usr/share/applications/tillkick-$dir.desktop"
  desktop-file-validate "$entry" || fail "$entry is not a valid desktop entry"
  grep -qx "Exec=tillkick-$dir --station" "$entry" || fail "$entry does not start tillkick-$dir in its station"
  grep -qx 'Icon=tillkick' "$entry" || fail "$entry does not name the icon"
  grep -qx 'Terminal=false' "$entry" || fail "$entry wants a terminal"
done
if cmp -s "$root/usr/lib/tillkick/kr50/TillKick" "$root/usr/lib/tillkick/kr40/TillKick"; then
  fail "the KR50 and KR40 programs are the same file"
fi

icon="$root/usr/share/icons/hicolor/32x32/apps/tillkick.png"
file -b "$icon" | grep -q '^PNG image data, 32 x 32,' || fail "icon is $(file -b "$icon")"
cmp -s "$icon" "$build/packaging/tillkick.png" || fail "icon is not the one drawn from the program"

dll="$root/usr/lib/tillkick/simboard/WinIo32.dll"
file -b "$dll" | grep -q 'ELF .* shared object' || fail "simulated board is $(file -b "$dll")"
for sym in InitializeWinIo ShutdownWinIo; do
  nm -D --defined-only "$dll" | grep -qw "$sym" || fail "simulated board lacks $sym"
done
cmp -s "$root/usr/lib/tillkick/simboard/WinIo32.sys" "$source/drivers/simboard/example/WinIo32.sys" ||
  fail "example board file differs from the source's"

# ---- the real-port library and the step that sets a program up for it
ports="$root/usr/lib/tillkick/ports/WinIo32.dll"
file -b "$ports" | grep -q 'ELF .* shared object' || fail "real-port library is $(file -b "$ports")"
for sym in InitializeWinIo ShutdownWinIo GetPortVal SetPortVal MapPhysToLin UnmapPhysicalMemory \
  GetPhysLong SetPhysLong InstallWinIoDriver RemoveWinIoDriver; do
  nm -D --defined-only "$ports" | grep -qw "$sym" || fail "real-port library lacks $sym"
done
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" $script >"$work/$script" || fail "no $script"
  sh -n "$work/$script" || fail "$script is not a valid sh script"
done
# The port service: the C library alone, started by systemd as root.
portd="$root/usr/lib/tillkick/tillkick-portd"
file -b "$portd" | grep -qE '^ELF .*(executable|shared object)' || fail "port service is $(file -b "$portd")"
# A sanitizer build brings the sanitizers' runtimes, and UBSan's needs the C++ library.
needed=$(readelf -d "$portd" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
  awk '{ n[NR] = $1; if ($1 ~ /^libasan\.so/) san = 1 }
       END { for (i = 1; i <= NR; i++) if (!san || n[i] !~ /^(libasan|libubsan|libstdc\+\+|libm)\.so/) printf "%s ", n[i] }')
[ "$needed" = "libc.so.6 " ] || fail "port service needs: $needed"
listing=$(dpkg-deb -c "$deb")
grep -qE '^-rwxr-xr-x root/root .* \./usr/lib/tillkick/tillkick-portd$' <<<"$listing" ||
  fail "port service not shipped 0755 root:root: $(grep tillkick-portd <<<"$listing")"
# No set-id bit and no capability: nothing the user runs holds a privilege, and the
# service gets its own from systemd (or root) for its setup alone.
setid=$(awk '$1 ~ /[sStT]/' <<<"$listing")
[ -z "$setid" ] || fail "set-id or sticky bits in the package: $setid"
caps=$(getcap -r "$root" 2>/dev/null)
[ -z "$caps" ] || fail "file capabilities in the package: $caps"
# Not a silent default: the package puts the library next to no program.
for dir in kr50 kr40; do
  [ ! -e "$root/usr/lib/tillkick/$dir/WinIo32.dll" ] || fail "$dir ships the real-port library"
done

# ---- the units, as systemd reads them (the service's path made the unpacked one's; the
# manual pages are checked on their own)
units="$root/usr/lib/systemd/system"
mkdir "$work/units"
sed "s#^\(ExecStart\|ExecStopPost\)=/usr/#\1=$root/usr/#" "$units/tillkick-portd.service" >"$work/units/tillkick-portd.service"
cp "$units/tillkick-portd.socket" "$work/units/"
systemd-analyze verify --man=no "$work/units/tillkick-portd.socket" "$work/units/tillkick-portd.service" \
  >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warns"; }
# The socket as the library and the group expect it.
for want in ListenSequentialPacket=/run/tillkick/portd.sock SocketUser=root SocketGroup=tillkick \
  SocketMode=0660 WantedBy=sockets.target; do
  grep -qx "$want" "$units/tillkick-portd.socket" || fail "the socket unit lacks $want"
done
# The held-bits record outlives a crash only where systemd keeps the folder.
for want in RuntimeDirectory=tillkick-portd RuntimeDirectoryPreserve=yes ExecStart=/usr/lib/tillkick/tillkick-portd; do
  grep -qx "$want" "$units/tillkick-portd.service" || fail "the service unit lacks $want"
done
# How much of the system the service could touch: a loosened unit scores higher.
systemd-analyze security --offline=yes --threshold=22 "$work/units/tillkick-portd.service" \
  >"$work/security.log" 2>&1 || { tail -n 3 "$work/security.log" >&2; fail "the service's exposure rose"; }
grep 'Overall exposure level' "$work/security.log"

if [ "$(id -u)" -eq 0 ]; then
  # tillkick-real-board on the unpacked tree: the link next to a program, and back.
  step="$root/usr/sbin/tillkick-real-board"
  enable_rc=0
  "$step" enable kr50 || enable_rc=$?
  status=$("$step" status 2>&1 || true)
  linked=no
  cmp -s "$root/usr/lib/tillkick/kr50/WinIo32.dll" "$ports" && linked=yes
  "$step" disable kr50
  [ "$enable_rc" = 0 ] || fail "enable failed ($enable_rc)"
  [ "$linked" = yes ] || fail "enable did not put the real-port library next to the KR50 program"
  grep -qx 'kr50: real-port library next to it' <<<"$status" || fail "status: $status"
  grep -qx 'kr40: library from the current directory' <<<"$status" || fail "status: $status"
  grep -qE '^user [^ ]+: (in|not in) the group tillkick' <<<"$status" || fail "status: $status"
  grep -qE '^(socket|tillkick-portd\.socket): ' <<<"$status" || fail "status names no socket: $status"
  grep -qE '^(service|tillkick-portd\.service): ' <<<"$status" || fail "status names no service: $status"
  grep -q '^held: ' <<<"$status" || fail "status names nothing held: $status"
  [ ! -e "$root/usr/lib/tillkick/kr50/WinIo32.dll" ] || fail "disable left the library"
fi

# ---- run the unpacked KR40 program through its wrapper, from a terminal's folder
start_xvfb

run="$work/run"
mkdir "$run"
cp "$root/usr/lib/tillkick/simboard/WinIo32.dll" "$run/"
printf '[board]\nlog=wire.log\n' >"$run/WinIo32.sys"
unset LD_LIBRARY_PATH
(cd "$run" && exec "$root/usr/bin/tillkick-kr40") &
prog_pid=$!

win=$(wait_window '^  $')
# The wrapper hands over to the unpacked program, not to a build's or a system copy.
[ "$(readlink "/proc/$prog_pid/exe")" = "$root/usr/lib/tillkick/kr40/TillKick" ] ||
  fail "running $(readlink "/proc/$prog_pid/exe")"
geo=$(xdotool getwindowgeometry "$win")
grep -q 'Position: 195,110 ' <<<"$geo" || fail "not the KR40 window: $geo"

"$xclose" "$win"
wait_exit
[ -f "$run/wire.log" ] || fail "the board kept no log: the program did not load it"
grep -q ' INIT ok$' "$run/wire.log" || fail "the board was not initialised"
tail -n 1 "$run/wire.log" | grep -q ' SHUTDOWN$' || fail "the board's log does not end with SHUTDOWN"

# ---- the menu entries: on the installed package when root (in a mount namespace of its
# own, so that the machine keeps its /usr), otherwise on the unpacked one
menu=$(dirname "$0")/menu.sh
service=$(dirname "$0")/service.sh
rc=77
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  # The service's check runs on the package that menu.sh installed, in the same namespace.
  unshare --mount --propagation private bash -c \
    '"$1" "$2" /usr "$3" "$4" || exit; [ $# -eq 4 ] || exec "$5" "${@:6}"' \
    package "$menu" "$xclose" "$deb" "$work/overlay" ${service_test[@]+"$service" "${service_test[@]}"} &&
    rc=0 || rc=$?
  [ $rc -ne 77 ] || echo "no private overlay of /usr here: the menu entries run unpacked"
fi
if [ $rc -eq 77 ]; then "$menu" "$xclose" "$root/usr" && rc=0 || rc=$?; fi
[ $rc -eq 0 ] || exit $rc

# ---- install, upgrade, remove and purge, on the machine's own system overlaid when root
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  rc=0
  unshare --mount --propagation private "$(dirname "$0")/lifecycle.sh" "$deb" "$work/lifecycle" || rc=$?
  if [ $rc -eq 77 ]; then echo "no private overlay of /usr here: no install and purge"
  elif [ $rc -ne 0 ]; then exit $rc; fi
fi
echo "ok [package]"
