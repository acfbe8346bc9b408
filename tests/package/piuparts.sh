#!/usr/bin/env bash
# Debian's piuparts on the packages, in a bookworm chroot from the archive that apt uses:
# tillkick installed and purged alone, then both packages installed over the real 1.0.0
# package (from a local repository beside the archive), upgraded and purged, each with the
# pedantic purge test.
#   piuparts.sh DEB PORTD_DEB MIRROR   (as root; the chroot needs the mirror)
# About five minutes a run here, most of it making the chroot.
set -euo pipefail
deb=$(realpath "$1") portd_deb=$(realpath "$2") mirror=$3
prev=$(dirname "$(realpath "$0")")/tillkick_1.0.0_$(dpkg --print-architecture).deb

work=$(mktemp -d /tmp/tillkick-piuparts-XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
fail() { echo "FAIL [piuparts]: $*" >&2; exit 1; }

# piuparts [OPTIONS] DEB...: one run; its log is shown when it fails
piuparts_run() {
  local log
  log=$work/run$((++runs)).log
  # From / : piuparts fails a run when a process has its folder inside the chroot.
  (cd / && piuparts -d bookworm -m "$mirror" --tmpdir "$work" --pedantic-purge-test -l "$log" "$@") \
    >/dev/null 2>&1 || { tail -n 60 "$log" >&2; fail "piuparts $*"; }
  grep -q 'PASS: All tests' "$log" || fail "piuparts $* did not pass all its tests"
}
runs=0
piuparts_run "$deb"
if [ -f "$prev" ]; then
  mkdir "$work/repo"
  cp "$prev" "$work/repo/"
  (cd "$work/repo" && dpkg-scanpackages . >Packages 2>/dev/null)
  piuparts_run --bindmount "$work/repo" --extra-repo "deb [trusted=yes] file://$work/repo ./" \
    "$deb" "$portd_deb"
  grep -q 'tillkick.*1\.0\.0' "$work/run2.log" || fail "the upgrade run did not install 1.0.0 first"
else
  piuparts_run "$deb" "$portd_deb"
fi
echo "ok [piuparts]"
