#!/usr/bin/env bash
# Builds the source and binary packages with dpkg-buildpackage (twice, to compare them),
# runs lintian and hardening-check on them, unpacks them into a scratch root and checks
# what they ship, each command's options (commands.sh), the real-board tool on the
# unpacked tree, the unpacked KR40 program through its wrapper on the packaged simulated
# board in a real window on a virtual X server, and then each menu entry (menu.sh), on the
# packages installed when root; as root also the packages' install, upgrade from 1.0.0,
# removal and purge, without systemd and with it (lifecycle.sh).
#   package.sh BUILD_DIR XCLOSE VERSION SOURCE_DIR [MEM_SERVICE PORTS_CHECK PORT_SPACE]
# (BUILD_DIR: the build whose test tools it uses; the packages are built from SOURCE_DIR)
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

# ---- the source and binary packages, as Debian builds them; built a second time from the
# same tree, they are the same files
"$source/packaging/build-debs.sh" "$work/out" -F -j4 >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; fail "dpkg-buildpackage failed"; }
arch=$(dpkg --print-architecture)
deb=$work/out/tillkick_${version}_${arch}.deb
portd_deb=$work/out/tillkick-portd_${version}_${arch}.deb
changes=$work/out/tillkick_${version}_${arch}.changes
for f in "$deb" "$portd_deb" "$changes" "$work/out/tillkick_${version}.dsc"; do
  [ -f "$f" ] || fail "no $(basename "$f") among: $(ls "$work/out")"
done
mkdir "$work/again"
"$source/packaging/build-debs.sh" "$work/again" -b -j4 >"$work/again.log" 2>&1 ||
  { tail -n 40 "$work/again.log" >&2; fail "the second dpkg-buildpackage failed"; }
for f in "$work"/out/*.deb; do
  cmp -s "$f" "$work/again/$(basename "$f")" || fail "$(basename "$f") differs between two builds"
done

# ---- Debian's own checker on the source and every binary package, pedantic tags
# included: a tag that is right for the package is overridden in debian/, with the reason
lintian --fail-on error,warning --pedantic -I "$changes" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports errors or warnings"; }
if grep -E '^[EWIP]: ' "$work/lintian.log" >&2; then fail "lintian tags not answered"; fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tillkick ] || fail "package name '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "version '$(field Version)', want $version"
[ "$(field Architecture)" = "$arch" ] || fail "architecture '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no maintainer"
[ -n "$(field Description)" ] || fail "no description"
[ "$(dpkg-deb -f "$portd_deb" Package)" = tillkick-portd ] || fail "the service's package is not tillkick-portd"

# Depends as one name a line, version constraints dropped.
depends_of() { dpkg-deb -f "$1" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/^ *//; s/ *$//' | sed '/^$/d'; }
depends=$(depends_of "$deb")
portd_depends=$(depends_of "$portd_deb")
echo "Depends: $(field Depends)"
echo "tillkick-portd Depends: $(dpkg-deb -f "$portd_deb" Depends)"
for need in libfltk1.3 fonts-liberation libc6 libstdc++6; do
  grep -qx "$need" <<<"$depends" || fail "Depends lacks $need"
done
# Only the service's package makes a user.
if grep -qx adduser <<<"$depends"; then fail "tillkick depends on adduser"; fi
grep -qx adduser <<<"$portd_depends" || fail "tillkick-portd does not depend on adduser"
dpkg-deb -f "$portd_deb" Depends | grep -q "tillkick (= $version)" ||
  fail "tillkick-portd does not depend on tillkick of its version"
# What only the build and the tests use must not be forced on users.
for test_only in xvfb xauth xdotool x11-apps imagemagick libgtest-dev libgmock-dev cmake \
  ninja-build g++ libfltk1.3-dev libx11-dev libpng-dev dpkg-dev desktop-file-utils debhelper; do
  if grep -qx "$test_only" <<<"$depends"$'\n'"$portd_depends"; then fail "Depends names $test_only"; fi
done
# Each Description says what installing the package does.
described() { dpkg-deb -f "$1" Description | tr -s ' \n' '  '; }
for words in 'service tillkick-portd' 'user tillkick-portd' 'group tillkick' 'socket unit'; do
  grep -q "$words" <<<"$(described "$portd_deb")" || fail "tillkick-portd's Description does not name the $words"
done
grep -q 'starts nothing' <<<"$(described "$deb")" || fail "tillkick's Description does not say it starts nothing"

# ---- unpack and check the layout of each package
root="$work/root"
dpkg -x "$deb" "$root"
listed() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort; }
listed "$deb" >"$work/files"
# Each deliverable's program, wrapper, menu entry and manual page, then the rest.
profiles=$(cat "$build/profiles.list")
[ -n "$profiles" ] || fail "no profiles in $build/profiles.list"
for p in $profiles; do
  printf '%s\n' usr/bin/tillkick-$p usr/lib/tillkick/$p/TillKick \
    usr/share/applications/tillkick-$p.desktop usr/share/man/man1/tillkick-$p.1.gz
done >"$work/profile-files"
sort "$work/profile-files" - >"$work/want" <<LIST
usr/lib/tillkick/simboard/WinIo32.dll
usr/lib/tillkick/simboard/WinIo32.sys
usr/lib/tillkick/station.sh
usr/share/doc/tillkick/changelog.gz
usr/share/doc/tillkick/copyright
usr/share/icons/hicolor/32x32/apps/tillkick.png
usr/share/lintian/overrides/tillkick
LIST
diff -u "$work/want" "$work/files" >&2 || fail "tillkick's files differ from the layout above"
dpkg -x "$portd_deb" "$root"
listed "$portd_deb" >"$work/files"
sort >"$work/want" <<LIST
lib/systemd/system-sleep/tillkick-portd
lib/systemd/system/tillkick-portd.service
lib/systemd/system/tillkick-portd.socket
usr/bin/tillkick-real-board
usr/lib/tillkick/ports/WinIo32.dll
usr/lib/tillkick/ports/WinIo32.sys
usr/lib/tillkick/tillkick-portd
usr/share/doc/tillkick-portd/changelog.gz
usr/share/doc/tillkick-portd/copyright
usr/share/lintian/overrides/tillkick-portd
usr/share/man/man8/tillkick-portd.8.gz
usr/share/man/man8/tillkick-real-board.8.gz
LIST
diff -u "$work/want" "$work/files" >&2 || fail "tillkick-portd's files differ from the layout above"

# A manual page for each command, which man renders without a warning.
for cmd in "$root"/usr/bin/*; do
  page=$(find "$root/usr/share/man" -name "$(basename "$cmd").[18].gz")
  [ -n "$page" ] || fail "no manual page for $(basename "$cmd")"
done
for page in "$root"/usr/share/man/man*/*.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot render $page"
  [ -z "$warnings" ] || fail "man warns about $(basename "$page"): $warnings"
done

for dir in $profiles; do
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
for script in tillkick:preinst tillkick:postinst tillkick:postrm tillkick-portd:postinst \
  tillkick-portd:prerm tillkick-portd:postrm; do
  pkg=${script%:*} script=${script#*:}
  dpkg-deb -I "$work/out/${pkg}_${version}_${arch}.deb" $script >"$work/$pkg.$script" || fail "$pkg has no $script"
  sh -n "$work/$pkg.$script" || fail "$pkg's $script is not a valid sh script"
done
# Installing tillkick alone enables and starts nothing: its scripts do not touch a unit.
if grep -E 'deb-systemd-helper (enable|update-state)|deb-systemd-invoke (start|restart)|systemctl' \
  "$work/tillkick.postinst"; then fail "tillkick's postinst works a unit"; fi

# Debian's hardening in every ELF file of both packages (control-flow protection is not
# among bookworm's defaults; hardening-check cannot tell stack clash protection).
while read -r f; do
  file -b "$f" | grep -q '^ELF' || continue
  hardening-check --nocfprotection "$f" >"$work/hardening.log" 2>&1 ||
    { cat "$work/hardening.log" >&2; fail "hardening-check: ${f#"$root"/}"; }
  if readelf -S "$f" | grep -q '\.comment'; then fail "${f#"$root"/} keeps its .comment section"; fi
done < <(find "$root" -type f)
# The port service: the C library alone, started by systemd as root.
portd="$root/usr/lib/tillkick/tillkick-portd"
file -b "$portd" | grep -qE '^ELF .*(executable|shared object)' || fail "port service is $(file -b "$portd")"
# A sanitizer build brings the sanitizers' runtimes, and UBSan's needs the C++ library.
needed=$(readelf -d "$portd" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
  awk '{ n[NR] = $1; if ($1 ~ /^libasan\.so/) san = 1 }
       END { for (i = 1; i <= NR; i++) if (!san || n[i] !~ /^(libasan|libubsan|libstdc\+\+|libm)\.so/) printf "%s ", n[i] }')
[ "$needed" = "libc.so.6 " ] || fail "port service needs: $needed"
listing=$(dpkg-deb -c "$deb"; dpkg-deb -c "$portd_deb")
grep -qE '^-rwxr-xr-x root/root .* \./usr/lib/tillkick/tillkick-portd$' <<<"$listing" ||
  fail "port service not shipped 0755 root:root: $(grep tillkick-portd <<<"$listing")"
# No set-id bit and no capability: nothing the user runs holds a privilege, and the
# service gets its own from systemd (or root) for its setup alone.
setid=$(awk '$1 ~ /[sStT]/' <<<"$listing")
[ -z "$setid" ] || fail "set-id or sticky bits in the package: $setid"
caps=$(getcap -r "$root" 2>/dev/null)
[ -z "$caps" ] || fail "file capabilities in the package: $caps"
# Not a silent default: the package puts the library next to no program.
for dir in $profiles; do
  [ ! -e "$root/usr/lib/tillkick/$dir/WinIo32.dll" ] || fail "$dir ships the real-port library"
done

# ---- the units, as systemd reads them (the service's path made the unpacked one's; the
# manual pages are checked on their own)
units="$root/lib/systemd/system"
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

# tillkick-real-board on the unpacked tree, which has an etc/ of its own beside its usr/:
# one board at a time in the choice and in the service's settings, whose other lines stay.
step="$root/usr/bin/tillkick-real-board"
settings=$root/etc/tillkick/portd.conf
mkdir -p "$root/etc/tillkick"
printf '# the administrator'"'"'s\nidle_exit_ms=60000\nkick_pins=1,2,3\n' >"$settings"
board_is() {  # BOARD PINS: the choice and the settings say so
  [ "$(sed -n 's/^board=//p' "$root/etc/tillkick/real-board" 2>/dev/null)" = "$1" ] ||
    fail "the choice is $(cat "$root/etc/tillkick/real-board" 2>/dev/null || echo gone), want $1"
  [ "$(grep -c kick_pins "$settings")" = "$([ -n "$2" ] && echo 1 || echo 0)" ] &&
    { [ -z "$2" ] || grep -qx "kick_pins=$2" "$settings"; } || fail "settings: $(cat "$settings")"
  grep -qx 'idle_exit_ms=60000' "$settings" && grep -qx "# the administrator's" "$settings" ||
    fail "the settings' other lines went: $(cat "$settings")"
  [ "$(stat -c '%a %u' "$settings")" = "644 $(id -u)" ] || fail "settings are $(stat -c '%a %u' "$settings")"
}
"$step" enable kr50 || fail "enable kr50 failed"
board_is kr50 36,37
status=$("$step" status 2>&1) || fail "status failed: $status"
grep -qx "board: kr50 ($root/etc/tillkick/real-board)" <<<"$status" || fail "status: $status"
grep -qx "kick pins: 36,37 ($settings)" <<<"$status" || fail "status: $status"
grep -qE '^user [^ ]+: (in|not in) the group tillkick' <<<"$status" || fail "status: $status"
grep -qE '^(socket|tillkick-portd\.socket): ' <<<"$status" || fail "status names no socket: $status"
grep -qE '^(service|tillkick-portd\.service): ' <<<"$status" || fail "status names no service: $status"
grep -q '^held: ' <<<"$status" || fail "status names nothing held: $status"
"$step" enable kr40 2>"$work/enable.err" || fail "enable kr40 failed"
board_is kr40 26,28
grep -qx 'tillkick-real-board: kr40 replaces kr50 as the board' "$work/enable.err" || fail "enable kr40 said: $(cat "$work/enable.err")"
# Refused before anything changes: no board, two boards, another board, another's disable.
for args in enable "enable kr50 kr40" "enable no-such-board" "disable kr40 kr50" "status kr50" frobnicate; do
  rc=0
  "$step" $args 2>/dev/null || rc=$?
  [ $rc = 2 ] || fail "tillkick-real-board $args: exit $rc, want 2"
  board_is kr40 26,28
done
rc=0
"$step" disable kr50 2>/dev/null || rc=$?
[ $rc = 1 ] || fail "disable of the board not chosen: exit $rc, want 1"
board_is kr40 26,28
"$step" disable || fail "disable failed"
[ ! -e "$root/etc/tillkick/real-board" ] || fail "disable left the choice"
grep -q kick_pins "$settings" && fail "disable left the kick pins: $(cat "$settings")"
status=$("$step" status 2>&1) || fail "status failed: $status"
grep -qx 'board: none chosen, the simulated board' <<<"$status" || fail "status: $status"
grep -qx "kick pins: none, the service kicks no drawer (no kick_pins in $settings)" <<<"$status" ||
  fail "status: $status"
# Nothing under usr/ was written.
[ -z "$(find "$root/usr" -newer "$settings" -print -quit)" ] || fail "tillkick-real-board wrote under usr/"
rm -rf "$root/etc"

start_xvfb
# ---- every command's --help, --version and an unknown option, which kick no drawer
"$(dirname "$0")/commands.sh" "$root" "$version"

# ---- run the unpacked KR40 program through its wrapper, from a terminal's folder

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
    package "$menu" "$xclose" "$work/overlay" "$deb $portd_deb" ${service_test[@]+"$service" "${service_test[@]}"} &&
    rc=0 || rc=$?
  [ $rc -ne 77 ] || echo "no private overlay of /usr here: the menu entries run unpacked"
fi
if [ $rc -eq 77 ]; then "$menu" "$xclose" "$root/usr" && rc=0 || rc=$?; fi
[ $rc -eq 0 ] || exit $rc

# ---- install, upgrade, remove and purge, on the machine's own system overlaid when root
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  # without systemd (the service started by hand), and with it
  for mode in "" --systemd; do
    rc=0
    unshare --mount --propagation private "$(dirname "$0")/lifecycle.sh" $mode "$deb" "$portd_deb" \
      "$work/lifecycle$mode" ${service_test[@]+"${service_test[0]}" "${service_test[2]}"} || rc=$?
    if [ $rc -eq 77 ]; then echo "no private overlay of /usr here: no install and purge"; break
    elif [ $rc -ne 0 ]; then exit $rc; fi
  done
fi
# ---- Debian's piuparts, where the archive for its chroot is named
if [ -n "${TILLKICK_PIUPARTS_MIRROR:-}" ]; then
  [ "$(id -u)" -eq 0 ] || fail "piuparts needs root"
  "$(dirname "$0")/piuparts.sh" "$deb" "$portd_deb" "$TILLKICK_PIUPARTS_MIRROR"
fi
echo "ok [package]"
