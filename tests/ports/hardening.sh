#!/usr/bin/env bash
# What the installed port service is built with, read from the binary itself: position
# independent, full RELRO, the stack protector and stack-clash probes, fortified C library calls, indirect-branch
# tracking at its entry, the C library alone, and no sanitizer runtime (which would read
# its options from the environment before main could clear it).
#   hardening.sh BINARY
set -euo pipefail
bin=$1
fail() { echo "hardening: $*" >&2; exit 1; }
# Read whole before grep -q, which would otherwise end a pipe early.
header=$(readelf -h "$bin") segments=$(readelf -lW "$bin") dynamic=$(readelf -d "$bin")
grep -q 'Type:[[:space:]]*DYN' <<<"$header" || fail "not position independent"
grep -q GNU_RELRO <<<"$segments" || fail "no RELRO segment"
grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' <<<"$dynamic" || fail "not bound now (partial RELRO)"
symbols=$(nm -D "$bin")
grep -q ' __stack_chk_fail' <<<"$symbols" || fail "no stack protector"
grep -q '_chk@' <<<"$symbols" || fail "no fortified call"
if grep -qi 'asan\|ubsan\|__sanitizer' <<<"$symbols"; then fail "a sanitizer runtime"; fi
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] || fail "needs more than the C library: $needed"
code=$(objdump -d "$bin")
grep -A1 '<main>:' <<<"$code" | grep -q endbr64 ||
  fail "main does not start with endbr64 (-fcf-protection)"
# -fstack-clash-protection probes each page of a frame larger than one (the setup's is);
# the C library is linked dynamically, so a probe here is the service's own.
grep -q 'orq  *\$0x0,(%rsp)' <<<"$code" ||
  fail "no large frame is probed (-fstack-clash-protection)"
echo "hardening: $bin: PIE, full RELRO, stack protector and clash probes, fortify, CET, libc only"
