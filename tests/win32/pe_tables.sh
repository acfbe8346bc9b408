#!/usr/bin/env bash
# The Windows deliverables' tables, read with objdump:
#   pe_tables.sh OBJDUMP BUILD_DIR FORMAT
# FORMAT is objdump's name for the build's PE kind (pei-i386, pe-x86-64 ...).
# Each program is a GUI program that imports only libraries of Windows itself and carries
# the version 1.0.0.0 and its manifest; the simulated board exports the ten entry points
# undecorated.
set -euo pipefail
objdump=$1 build=$2 format=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

# What every Windows has; the compiler's runtime (libgcc, libstdc++, winpthread) is not.
system_dlls='^(KERNEL32|USER32|GDI32|msvcrt|WINMM|ADVAPI32|SHELL32|COMCTL32|ole32)\.dll$'

for profile in kr50 kr40; do
  exe=$build/$profile/TillKick.exe
  [ -f "$exe" ] || fail "$exe is missing"
  head=$("$objdump" -p "$exe")
  grep -q "file format $format" <<<"$head" || fail "$exe is not $format"
  grep -Eq '^Subsystem[[:space:]]+00000002' <<<"$head" || fail "$exe is not a GUI program"
  dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$head")
  [ -n "$dlls" ] || fail "$exe imports nothing?"
  while read -r dll; do
    grep -Eiq "$system_dlls" <<<"$dll" || fail "$exe imports $dll, which Windows does not ship"
  done <<<"$dlls"
  echo "$profile imports: $(tr '\n' ' ' <<<"$dlls")"
  # VS_FIXEDFILEINFO: signature, structure version, then file version 1.0 and 0.0.
  od -An -v -tx1 "$exe" | tr -d ' \n' | grep -q 'bd04effe000001000000010000000000' ||
    fail "$exe has no file version 1.0.0.0"
  # The manifest as the resource holds it: Vista and later read the execution level
  # (administrators are asked, no file virtualisation) and the systems it was made for.
  manifest=$(tr -d '\0' <"$exe" | tr '\r\n' '  ' | grep -ao '<assembly .*</assembly>' || true)
  [ -n "$manifest" ] || fail "$exe carries no manifest"
  grep -q '<requestedExecutionLevel level="highestAvailable" uiAccess="false"/>' <<<"$manifest" ||
    fail "$exe asks for no execution level"
  for os in e2011457-1546-43c5-a5fe-008deee3d3f0 35138b9a-5d96-4fbd-8e2d-a2440225f93a \
    4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 1f676c76-80e1-4239-95bb-83d0f6d0da78 \
    8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
    grep -q "<supportedOS Id=\"{$os}\"/>" <<<"$manifest" || fail "$exe does not name system $os"
  done
  # The pulse's sleep at the system timer's finest resolution.
  grep -q 'timeBeginPeriod' <<<"$head" || fail "$exe never raises the timer's resolution"
done

dll=$build/drivers/simboard/WinIo32.dll
exports=$("$objdump" -p "$dll" | awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { on = 0 } on { print $NF }')
want="GetPhysLong GetPortVal InitializeWinIo InstallWinIoDriver MapPhysToLin RemoveWinIoDriver SetPhysLong SetPortVal ShutdownWinIo UnmapPhysicalMemory"
got=$(sort <<<"$exports" | tr '\n' ' ' | sed 's/ $//')
[ "$got" = "$want" ] || fail "WinIo32.dll exports '$got', want '$want'"
echo "WinIo32.dll exports: $got"
echo ok
