#!/usr/bin/env bash
# Every command of the packages on their --help, --version and an unknown option, in a
# folder whose board and CONFIG.INI (AutoRun=1) would kick the drawer at once if the
# program started: usage on standard output and 0, the version and 0, a usage line on
# standard error and 2, and the board's log never made. Then each manual page's options
# against the command's own --help.
#   commands.sh ROOT VERSION   (ROOT: the packages unpacked; DISPLAY a virtual X server)
set -euo pipefail
root=$(realpath "$1") version=$2

name=commands
log=/dev/null
# shellcheck source=../e2e/xsession.sh
. "$(dirname "$0")/../e2e/xsession.sh"

run=$work/kick
mkdir "$run"
cp "$root/usr/lib/tillkick/simboard/WinIo32.dll" "$run/"
printf '[board]\nlog=wire.log\n' >"$run/WinIo32.sys"
printf '[CONFIG]\nModelName=PTV-KR50\nAutoRun=1\nAutoClose=1\n' >"$run/CONFIG.INI"
export HOME=$work/home
mkdir "$HOME"

# answers CMD ARG...: runs it in the kicking folder; sets out, err, rc
answers() {
  rc=0
  (cd "$run" && exec timeout 20 "$@" >"$work/out" 2>"$work/err") || rc=$?
  out=$(cat "$work/out") err=$(cat "$work/err")
  [ ! -e "$run/wire.log" ] || fail "$(basename "$1") ${*:2}: the program started and used the board"
  [ ! -e "$HOME/.local" ] || fail "$(basename "$1") ${*:2}: a station folder was made"
}

commands=("$root"/usr/bin/* "$root/usr/lib/tillkick/tillkick-portd")
for cmd in "${commands[@]}"; do
  c=$(basename "$cmd")
  answers "$cmd" --help
  [ $rc = 0 ] || fail "$c --help: exit $rc ($err)"
  grep -q "^usage: $c" <<<"$out" || fail "$c --help: no usage line: $out"
  [ -z "$err" ] || fail "$c --help wrote to standard error: $err"
  help=$out

  answers "$cmd" --version
  [ $rc = 0 ] && [ "$out" = "$c $version" ] || fail "$c --version: exit $rc, '$out'"

  for bad in --no-such-option -x; do
    answers "$cmd" $bad
    [ $rc = 2 ] || fail "$c $bad: exit $rc, want 2"
    [ -z "$out" ] || fail "$c $bad wrote to standard output: $out"
    grep -q "^usage: $c" <<<"$err" || fail "$c $bad: no usage line on standard error: $err"
  done
  # an unknown option after a good one is refused all the same
  if [ "$c" != tillkick-real-board ] && [ "$c" != tillkick-portd ]; then
    answers "$cmd" --station --no-such-option
    [ $rc = 2 ] || fail "$c --station --no-such-option: exit $rc, want 2"
  fi

  # The page's options (synopsis and OPTIONS) are the ones --help names.
  page=$(find "$root/usr/share/man" -name "$c.[18].gz")
  [ -n "$page" ] || fail "no manual page for $c"
  text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
  documented=$(awk '/^[A-Z]/ { keep = ($0 == "SYNOPSIS" || $0 == "OPTIONS") } keep' <<<"$text" |
    grep -oE -- '--[a-z][a-z-]*' | sort -u)
  offered=$(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
  [ "$documented" = "$offered" ] ||
    fail "$c: the page's options ($(echo $documented)) are not --help's ($(echo $offered))"
done

# A page rendered narrow: no path or option broken by a hyphen at a line's end.
for page in "$root"/usr/share/man/man*/*.gz; do
  broken=$(MANWIDTH=40 man -l "$page" 2>/dev/null | col -b | grep -E '[[:alnum:]/_.]-$' || true)
  [ -z "$broken" ] || fail "$(basename "$page") hyphenates: $broken"
done
echo "ok [commands]"
