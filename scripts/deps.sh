#!/usr/bin/env bash
# Installs the Debian packages of the groups named (all groups when none is), when missing.
#   scripts/deps.sh [--quiet] [window] [tests] [windows] [board] [headless]
# window: build the Linux programs and open their window; tests: the tests, the package
# test, the fuzz targets and the benchmarks; windows: the Windows builds and Wine;
# board: the emulated-board test (QEMU's q35); headless: the window where there is no
# display (scripts/run.sh). --quiet: one line saying what it installs, then apt's progress;
# apt's and dpkg's own output go to a log it names, and to the terminal only when they fail.
set -euo pipefail

declare -A group label
label[window]="the Linux window"
group[window]="cmake ninja-build g++ pkg-config libfltk1.3-dev libpng-dev scdoc
  libatk1.0-dev libatk-bridge2.0-dev fonts-liberation fonts-dejavu-core fontconfig"
label[tests]="the tests"
group[tests]="pkg-config libgtest-dev libgmock-dev libx11-dev libxdamage-dev
  xvfb xauth xdotool x11-apps x11-utils imagemagick
  dpkg-dev build-essential debhelper devscripts piuparts debootstrap
  file desktop-file-utils lintian man-db time procps libcap2-bin util-linux systemd
  clang-14 libclang-rt-14-dev dbus at-spi2-core python3-pyatspi
  orca speech-dispatcher openbox"
label[windows]="the Windows builds"
group[windows]="g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine wine64 fonts-wine
  g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 wine32:i386 wine32-preloader:i386
  qemu-user-static zip unzip"
label[board]="the emulated board"
group[board]="qemu-system-x86 busybox-static cpio"
# dbus-x11 stands for the session bus that at-spi2-core needs: the first choice,
# dbus-user-session, would bring systemd.
label[headless]="a window without a display"
group[headless]="xvfb xauth dbus-daemon dbus-bin dbus-x11 at-spi2-core python3-pyatspi"
order=(window tests windows board headless)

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
echo "Installing ${#missing[@]} packages for $list: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# sudo drops the caller's environment: the front end is handed over on the command line.
as_root=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive)
if [ $quiet = 1 ]; then
  log=$(mktemp /tmp/tillkick-deps-XXXXXX.log)
  echo "  apt's and dpkg's output: $log"
fi
start=$SECONDS
tty=0
[ -t 1 ] && tty=1

# Reads apt's status lines (APT::Status-Fd) and shows them: on a terminal one line that
# changes, otherwise a line when the stage changes and at most every 5 s, and a line when
# nothing has come for 5 s (a long unpack, a slow mirror).
progress() {  # WHAT
  local line kind pct text shown="" current="" last=$SECONDS now msg
  while :; do
    if IFS= read -r -t 5 line; then
      IFS=: read -r kind _ pct text <<<"$line"
      case "$kind" in
        dlstatus) msg="${1/installing/downloading} ${pct%%.*}%" ;;
        pmstatus) msg="installing ${pct%%.*}%: ${text,}" ;;
        *) continue ;;
      esac
      current=$msg
    elif [ $? -gt 128 ]; then
      msg="${current:-$1}, still working"
    else
      break
    fi
    now=$SECONDS
    if [ $tty = 1 ]; then
      printf '\r\033[K  %.76s' "$msg"
    elif [ "${msg%% *}" != "${shown%% *}" ] || [ $((now - last)) -ge 5 ]; then
      echo "  $msg"
      last=$now
    fi
    shown=$msg
  done
  [ $tty = 0 ] || printf '\r\033[K'
}

# run_apt WHAT ARGS...: apt-get as root with the status lines on descriptor 3.
run_apt() {
  local what=$1 rc
  shift
  if [ $quiet = 0 ]; then "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=900 "$@"; return; fi
  set +e
  "${as_root[@]}" sh -c 'exec "$@" 3>&1 1>&2' sh \
    apt-get -o DPkg::Lock::Timeout=900 -o APT::Status-Fd=3 "$@" 2>>"$log" | progress "$what"
  rc=${PIPESTATUS[0]}
  set -e
  if [ "$rc" -ne 0 ]; then
    cat "$log" >&2
    echo "deps.sh: apt-get $* failed (exit $rc); its output is above and in $log" >&2
    exit 1
  fi
}

# wine32 comes from the i386 side of the archive.
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
  ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "  adding the i386 architecture (for wine32)"
  "${as_root[@]}" dpkg --add-architecture i386
fi
[ $quiet = 0 ] || echo "  updating the package lists"
run_apt "updating the lists" update -qq
run_apt "installing" install -y -qq --no-install-recommends "${missing[@]}"
[ $quiet = 0 ] || echo "  installed in $((SECONDS - start)) s"
exit 0
