#!/usr/bin/env bash
# Writes the names that 32-bit Windows XP SP3's msvcrt.dll exports, one a line, from
# mingw-w64's annotated definition of msvcrt.dll (mingw-w64-crt/lib-common/msvcrt.def.in),
# which lists the exports in sections by the Windows version that added them:
#   xp_msvcrt_names.sh msvcrt.def.in > tests/win32/xp_msvcrt.txt
# Taken: every section before the one of Windows Server 2003 (whose exports 32-bit XP lacks),
# the entries for 32-bit x86, without the stdcall decoration (@N), which the DLL's export
# table does not carry. F_NON_I386 entries of those sections are in the 32-bit DLL too:
# mingw-w64 leaves them out of its i386 import library only to serve Windows before XP.
set -euo pipefail
def=$1
{
  echo "# 32-bit Windows XP SP3's msvcrt.dll exports these names; made by xp_msvcrt_names.sh"
  echo "# from mingw-w64's mingw-w64-crt/lib-common/msvcrt.def.in (its sections up to Windows XP)."
  awk '
    /^; These symbols were added in Windows Server 2003 / { exit }
    /^#ifdef DEF_I386/ { block = "on"; next }
    /^#ifdef / { block = "off"; next }
    /^#endif/ { block = ""; next }
    block == "off" { next }
    { sub(/;.*/, "") }
    /^[[:space:]]*$/ || /^(LIBRARY|EXPORTS|#)/ { next }
    {
      line = $0
      if (line ~ /^F_(X64|ARM32|ARM64|ARM_ANY)\(/ || line ~ /^F64\(/) next
      if (match(line, /^F_[A-Z0-9_]+\(/)) {
        line = substr(line, RLENGTH + 1)
        sub(/\)[[:space:]]*$/, "", line)
      }
      split(line, w, /[[:space:]]+/)
      name = w[1]
      sub(/@[0-9]+$/, "", name)
      print name
    }' "$def" | LC_ALL=C sort -u
}
