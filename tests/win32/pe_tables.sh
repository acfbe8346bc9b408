#!/usr/bin/env bash
# The Windows deliverables' tables, read with objdump:
#   pe_tables.sh OBJDUMP BUILD_DIR FORMAT
# FORMAT is objdump's name for the build's PE kind (pei-i386, pe-x86-64 ...).
# Each program is a GUI program that imports only libraries of Windows itself and carries
# the version 1.0.0.0; the simulated board exports the ten entry points undecorated.
set -euo pipefail
objdump=$1 build=$2 format=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

# What every Windows has; the compiler's runtime (libgcc, libstdc++, winpthread) is not.
system_dlls='^(KERNEL32|USER32|GDI32|msvcrt|ADVAPI32|SHELL32|COMCTL32|ole32)\.dll$'

for profile in kr50 kr40; do
  exe=$build/$profile/TillKick.exe
  [ -f "$exe" ] || fail "$exe is missing"
  head=$("$objdump" -p "$exe")
  grep -q "file format $format" <<<"$head" || fail "$exe is not $format"
  grep -Eq '^Subsystem[[:space:]]+00000002' <<<"$head" || fail "$exe is not a GUI program"
  dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$head")
  [ -n "$dlls" ] || fail "$exe imports nothing?"
  while read -r dll; do
    grep -Eq "$system_dlls" <<<"$dll" || fail "$exe imports $dll, which Windows does not ship"
  done <<<"$dlls"
  echo "$profile imports: $(tr '\n' ' ' <<<"$dlls")"
  # VS_FIXEDFILEINFO: signature, structure version, then file version 1.0 and 0.0.
  od -An -v -tx1 "$exe" | tr -d ' \n' | grep -q 'bd04effe000001000000010000000000' ||
    fail "$exe has no file version 1.0.0.0"
done

dll=$build/drivers/simboard/WinIo32.dll
exports=$("$objdump" -p "$dll" | awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { on = 0 } on { print $NF }')
want="GetPhysLong GetPortVal InitializeWinIo InstallWinIoDriver MapPhysToLin RemoveWinIoDriver SetPhysLong SetPortVal ShutdownWinIo UnmapPhysicalMemory"
got=$(sort <<<"$exports" | tr '\n' ' ' | sed 's/ $//')
[ "$got" = "$want" ] || fail "WinIo32.dll exports '$got', want '$want'"
echo "WinIo32.dll exports: $got"
echo ok
