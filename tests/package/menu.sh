#!/usr/bin/env bash
# Starts each menu entry as the desktop would: its Exec line, in an empty home folder, on a
# virtual X server, and checks the station folder it works in.
#   menu.sh XCLOSE PREFIX             the package unpacked under PREFIX (its usr/)
#   menu.sh XCLOSE /usr SCRATCH "DEB..." installs the DEBs first; run it as root in a mount
#                                     namespace of its own (unshare -m): /usr, /etc, /var, /run
#                                     are overlaid with folders in SCRATCH, so the machine
#                                     is left as it was; exit code 77 when that cannot be
# Every wait is bounded; a run that does not finish fails.
set -euo pipefail
xclose=$(realpath "$1") prefix=$2 scratch=${3:-} deb=${4:-}

name=menu
# shellcheck source=../e2e/xsession.sh
. "$(dirname "$0")/../e2e/xsession.sh"
log=/dev/null

if [ -n "$deb" ]; then
  # shellcheck source=overlay.sh
  . "$(dirname "$0")/overlay.sh"
  overlay_system "$scratch" || exit 77  # no overlay here
  # shellcheck disable=SC2086 # the packages' paths, one word each
  dpkg -i $deb >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed"; }
fi
share=$prefix/lib/tillkick
export PATH="$prefix/bin:$prefix/sbin:$PATH"
unset XDG_DATA_HOME LD_LIBRARY_PATH
start_xvfb
# Homes a user other than root can enter.
chmod 755 "$work"

# menu PROFILE HOME [AS...]: starts the entry's Exec line in HOME, as the desktop does
menu() {
  local exec argv
  exec=$(sed -n 's/^Exec=//p' "$prefix/share/applications/tillkick-$1.desktop")
  read -ra argv <<<"$exec"
  (cd "$2" && HOME=$2 exec "${@:3}" "${argv[@]}") &
  prog_pid=$!
}

# first_window: the name of the first window shown, the program's or a box before it
first_window() {
  local id="" deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --onlyvisible --name . 2>/dev/null | head -n 1) || true
    [ -n "$id" ] && { xdotool getwindowname "$id"; return 0; }
    kill -0 "$prog_pid" 2>/dev/null || fail "program ended before any window"
    sleep 0.05
  done
  fail "no window"
}

# run_to_close PROFILE HOME TITLE [AS...]: the window opens with no box, a close ends it with 0
run_to_close() {
  local shown win
  menu "$1" "$2" "${@:4}"
  shown=$(first_window)
  [ "$shown" = "$3" ] || fail "$1: '$shown' shown first, want the window '$3' and no box"
  win=$(wait_window "^$3\$")
  [ "$(xdotool search --onlyvisible --name . | wc -l)" -eq 1 ] || fail "$1: a box beside the window"
  "$xclose" "$win"
  wait_exit
}

# station_is PROFILE HOME LIBRARY: the station holds LIBRARY's WinIo32.dll
station_is() {
  local st=$2/.local/share/tillkick/$1
  [ -f "$st/WinIo32.dll" ] && [ -f "$st/WinIo32.sys" ] || fail "$1: station $st lacks its two files"
  cmp -s "$st/WinIo32.dll" "$share/$3/WinIo32.dll" || fail "$1: station library is not the $3 one"
}

for p in kr50 kr40; do
  home=$work/home-$p
  st=$home/.local/share/tillkick/$p
  mkdir "$home"
  if [ $p = kr40 ]; then
    # A station made when the package kept its libraries under share/: its link dangles.
    mkdir -p "$st"
    ln -s "$prefix/share/tillkick/simboard/WinIo32.dll" "$st/WinIo32.dll"
    cp "$share/simboard/WinIo32.sys" "$st/"
  fi
  run_to_close $p "$home" '  '
  station_is $p "$home" simboard
  cmp -s "$st/WinIo32.sys" "$share/simboard/WinIo32.sys" || fail "$p: station board file is not the example"
  grep -q ' SHUTDOWN$' "$st/wire.log" || fail "$p: the program did not use the station's board"

  # The user's changes stay, and the program reads them there.
  printf '[board]\nlog=mine.log\n' >"$st/WinIo32.sys"
  title='  '
  if [ $p = kr50 ]; then
    printf '[CONFIG]\nModelName=Station\nTestProjectName=menu\n' >"$st/CONFIG.INI"
    title='Station  menu'
  fi
  run_to_close $p "$home" "$title"
  [ "$(cat "$st/WinIo32.sys")" = $'[board]\nlog=mine.log' ] || fail "$p: the changed WinIo32.sys was replaced"
  grep -q ' INIT ok$' "$st/mine.log" || fail "$p: the program did not read the changed WinIo32.sys"
done

# On a machine set up for a real board the station gets the real-port library and its
# settings, and goes back to the simulated board after disable. The program runs as nobody
# with no new privileges and outside the group tillkick, and no port service runs here:
# it shows "WinIO init error!", as where the library cannot reach the service.
if [ -n "$deb" ] && [ -e "$share/ports/WinIo32.dll" ]; then
  home=$work/home-real
  st=$home/.local/share/tillkick/kr50
  mkdir "$home" && chown nobody "$home"
  as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs)
  # A sanitizer build reads its suppressions there too: from a checkout nobody may not enter.
  if [[ ${LSAN_OPTIONS:-} =~ suppressions=([^:]+) ]]; then
    install -m 644 "${BASH_REMATCH[1]}" "$work/lsan.supp"
    LSAN_OPTIONS=${LSAN_OPTIONS/"${BASH_REMATCH[1]}"/$work/lsan.supp}
  fi
  # The package's postinst made the group and the service's user, and left no file of
  # the package with a capability or a set-id bit.
  getent group tillkick >/dev/null || fail "postinst made no group tillkick"
  getent passwd tillkick-portd >/dev/null || fail "postinst made no user tillkick-portd"
  [ "$(id -gn tillkick-portd)" = tillkick-portd ] || fail "the service's user is in $(id -gn tillkick-portd)"
  # As an upgrade's configure runs it again: nothing fails, nothing is made twice.
  DPKG_MAINTSCRIPT_PACKAGE=tillkick-portd DPKG_MAINTSCRIPT_NAME=postinst \
    /var/lib/dpkg/info/tillkick-portd.postinst configure 1.1.0 || fail "postinst configure failed the second time"
  [ "$(grep -c '^tillkick-portd:' /etc/passwd)" = 1 ] && [ "$(grep -c '^tillkick:' /etc/group)" = 1 ] ||
    fail "a second postinst made the user or the group again"
  mapfile -t files < <(dpkg -L tillkick tillkick-portd | while read -r f; do [ -f "$f" ] && echo "$f"; done)
  caps=$(getcap "${files[@]}" 2>/dev/null)
  [ -z "$caps" ] || fail "installed files with a capability: $caps"
  setid=$(find "${files[@]}" -perm /6000)
  [ -z "$setid" ] || fail "installed files with a set-id bit: $setid"
  tillkick-real-board enable kr50 >/dev/null
  menu kr50 "$home" "${as[@]}"
  [ "$(first_window)" = Tillkick ] || fail "real board: no \"WinIO init error!\" box"
  # TERM would close the program only once its boxes are answered, as the close button would.
  kill -KILL "$prog_pid"
  wait "$prog_pid" || true
  prog_pid=""
  station_is kr50 "$home" ports
  cmp -s "$st/WinIo32.sys" "$share/ports/WinIo32.sys" || fail "real board: station settings are not the library's"
  status=$(HOME=$home "${as[@]}" tillkick-real-board status)
  grep -qx "kr50 station: $st, the real-port library" <<<"$status" || fail "status: $status"

  tillkick-real-board disable kr50 >/dev/null
  run_to_close kr50 "$home" '  ' "${as[@]}"
  station_is kr50 "$home" simboard
  cmp -s "$st/WinIo32.sys" "$share/simboard/WinIo32.sys" || fail "disable: the untouched settings did not go back to the board's"
fi
echo "ok [menu]"
