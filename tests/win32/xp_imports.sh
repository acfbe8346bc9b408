#!/usr/bin/env bash
# Whether the files that ship load on 32-bit Windows XP SP3: every function each of them
# imports is there, and its subsystem version is one that XP runs.
#   xp_imports.sh OBJDUMP CXX XP_MSVCRT FILE...
# A function of KERNEL32, USER32, GDI32 or WINMM must be declared by the toolchain's own
# headers compiled for XP (_WIN32_WINNT and WINVER 0x0501), which leave out what came with
# later versions; a function of msvcrt must be in XP_MSVCRT (see xp_msvcrt_names.sh). Any
# other library, or an import by ordinal alone, fails: nothing says what XP has of it.
set -euo pipefail
objdump=$1 cxx=$2 msvcrt=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
bad() { echo "FAIL: $*" >&2; status=1; }

grep -v '^#' "$msvcrt" | LC_ALL=C sort -u >"$work/msvcrt"
for file in "$@"; do
  [ -f "$file" ] || { bad "$file is missing"; continue; }
  name=$(basename "$(dirname "$file")")/$(basename "$file")
  head=$("$objdump" -p "$file")
  # XP's loader refuses a program or library that asks for a later subsystem.
  major=$(awk '$1 == "MajorSubsystemVersion" { print $2 }' <<<"$head")
  minor=$(awk '$1 == "MinorSubsystemVersion" { print $2 }' <<<"$head")
  [ "$major" -lt 5 ] || { [ "$major" -eq 5 ] && [ "$minor" -le 1 ]; } ||
    bad "$name asks for subsystem version $major.$minor, XP has 5.1"
  # One line per import: LIBRARY FUNCTION (or LIBRARY #ORDINAL).
  awk '
    /^[[:space:]]*DLL Name: / { dll = toupper($3); sub(/\.DLL$/, "", dll); next }
    /^[[:space:]]*$/ { dll = ""; next }
    dll == "" || /^[[:space:]]*vma:/ { next }
    NF >= 3 && $3 != "<none>" { print dll, $3; next }
    { print dll, "#" $2 }' <<<"$head" >"$work/imports"
  [ -s "$work/imports" ] || bad "$name imports nothing?"

  awk '$1 == "MSVCRT" { print $2 }' "$work/imports" | LC_ALL=C sort -u >"$work/crt"
  for f in $(LC_ALL=C comm -23 "$work/crt" "$work/msvcrt"); do
    bad "$name imports $f from msvcrt, which XP's msvcrt.dll lacks"
  done

  # Each function of the system's libraries taken by address, as its headers declare it
  # for XP: the compiler names every one they do not declare.
  {
    echo '#include <windows.h>'
    echo '#include <mmsystem.h>'
    echo 'void *imports[] = {'
    awk '$1 ~ /^(KERNEL32|USER32|GDI32|WINMM)$/ && $2 !~ /^#/ { print "  (void *)&" $2 "," }' \
      "$work/imports"
    echo '};'
  } >"$work/probe.c"
  if ! "$cxx" -x c -std=c11 -fsyntax-only -D_WIN32_WINNT=0x0501 -DWINVER=0x0501 \
    "$work/probe.c" 2>"$work/probe.err"; then
    for f in $(sed -n "s/.*error: .\([A-Za-z0-9_]*\). undeclared.*/\1/p" "$work/probe.err" | sort -u); do
      bad "$name imports $f from $(awk -v f="$f" '$2 == f { print $1; exit }' "$work/imports"), which XP lacks"
    done
    grep -q undeclared "$work/probe.err" || { cat "$work/probe.err" >&2; bad "$name: the probe did not compile"; }
  fi

  while read -r dll f; do
    case "$dll" in
      KERNEL32 | USER32 | GDI32 | WINMM | MSVCRT)
        [[ "$f" != \#* ]] || bad "$name imports $dll by ordinal ${f#\#} alone"
        ;;
      *) bad "$name imports $f from $dll, which this test knows nothing of" ;;
    esac
  done <"$work/imports"
  echo "$name: $(wc -l <"$work/imports") imports from $(cut -d' ' -f1 "$work/imports" | sort -u | tr '\n' ' ')checked"
done
[ "$status" -eq 0 ] && echo ok
exit "$status"
