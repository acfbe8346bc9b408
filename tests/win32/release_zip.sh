#!/usr/bin/env bash
# A release zip as a technician uses it: unpacked, the simulated board copied next to the
# program as its TRY-ME.txt says, the program started from that folder under Wine and
# worked from outside by the UI-automation helper.
#   release_zip.sh ZIP BUILD_DIR WINE-RUN...
set -euo pipefail
zip=$(realpath "$1") build=$(realpath "$2")
shift 2
wine_run=("$@")
name=$(basename "$zip" .zip)
# shellcheck source=../e2e/xsession.sh
. "$(dirname "$0")/../e2e/xsession.sh"
log=$work/folder/wire.log
prefix=${wine_run[1]}
wineserver=$(dirname "${wine_run[2]}")/wineserver
end_wine() { WINEPREFIX=$prefix timeout 20 "$wineserver" -k 2>/dev/null || true; }
trap 'end_wine; cleanup' EXIT
winpath() { local p=${1//\//\\}; echo "Z:$p"; }

[ -f "$zip" ] || fail "$zip is missing"
unzip -q "$zip" -d "$work/unpacked"
listing=$(cd "$work/unpacked" && find . -type f | sort | tr '\n' ' ')
[ "$listing" = "./NOTICE.txt ./TillKick.exe ./simboard/TRY-ME.txt ./simboard/WinIo32.dll ./simboard/WinIo32.sys " ] ||
  fail "the zip holds: $listing"
for text in NOTICE.txt simboard/TRY-ME.txt simboard/WinIo32.sys; do
  # every line ends in CR LF
  [ "$(grep -c $'\r$' "$work/unpacked/$text")" -eq "$(wc -l <"$work/unpacked/$text")" ] ||
    fail "$text has lines without CR LF"
done

mkdir "$work/folder"
cp "$work/unpacked/TillKick.exe" "$work/unpacked/simboard/WinIo32.dll" \
  "$work/unpacked/simboard/WinIo32.sys" "$work/folder/"
start_xvfb
"${wine_run[@]}" "$build/tests/uia.exe" start "$(winpath "$work/folder/TillKick.exe")" \
  "$(winpath "$work/folder")" window 15000 wait-text "Draw Close" 5000 click "Send Signal" \
  wait-text PASS 3000 close exit 10000 >"$work/uia.out" 2>"$work/uia.err" ||
  fail "the helper failed: $(tr -d '\r' <"$work/uia.out" | grep '^error' || cat "$work/uia.err")"
tr -d '\r' <"$work/uia.out" | grep -q $'^exit\tcode=0' || fail "the program did not return 0"
grep -q ' SHUTDOWN$' "$log" || fail "the example board logged no shutdown"
echo "ok [$name]"
