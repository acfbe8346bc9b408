#!/usr/bin/env bash
# The library search in a process that really is privileged: a copy of a probe program
# given CAP_SYS_RAWIO with setcap and started as an unprivileged user, next to the same
# copy without it. Needs root (for setcap and the change of user); exits 77 (skipped)
# without.
#   setcap.sh LOAD_PROBE LIBRARY
set -euo pipefail
probe=$(realpath "$1") library=$(realpath "$2")
[ "$(id -u)" -eq 0 ] && command -v setcap >/dev/null && command -v setpriv >/dev/null ||
  { echo "needs root, setcap and setpriv: skipped"; exit 77; }

work=$(realpath "$(mktemp -d /tmp/tillkick-setcap-XXXXXX)")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/plain" "$work/capable" "$work/run"
cp "$probe" "$work/plain/load_probe"
cp "$probe" "$work/capable/load_probe"
setcap cap_sys_rawio+ep "$work/capable/load_probe" ||
  { echo "this file system takes no file capabilities: skipped"; exit 77; }
cp "$library" "$work/run/WinIo32.dll"

fail() { echo "FAIL: $*" >&2; exit 1; }
# run DIR: the probe from DIR, as nobody, in the directory that holds the library
run() { (cd "$work/run" && setpriv --reuid=65534 --regid=65534 --clear-groups "$work/$1/load_probe"); }

out=$(run plain)
echo "$out"
grep -qx 'secure=0' <<<"$out" || fail "the plain copy runs privileged"
grep -qx "loaded=$work/run/WinIo32.dll" <<<"$out" || fail "the plain copy did not load from the current directory"

out=$(run capable)
echo "$out"
grep -qx 'secure=1' <<<"$out" || fail "the copy with the capability does not run privileged"
grep -qx 'loaded=none' <<<"$out" || fail "the privileged copy loaded from the current directory"

# Installed next to the program, the library is found.
cp "$library" "$work/capable/WinIo32.dll"
out=$(run capable)
echo "$out"
grep -qx "loaded=$work/capable/WinIo32.dll" <<<"$out" || fail "the privileged copy did not load from its own folder"
echo "ok"
