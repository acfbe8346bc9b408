#!/usr/bin/env bash
# The closing summary of scripts/test.sh: one line per suite with its log, the failed
# tests, and "N passed, M failed" as the last line. Exits 0 only when nothing failed.
#   scripts/summary.sh RESULTS_DIR
# RESULTS_DIR holds one file per suite, named ORDER-SUITE (01-plain), with the lines
# "log PATH", "pass TEST", "fail TEST (WHY)" and "skip TEST (WHY)". A suite without a
# single result counts as one failure: it did not run.
set -euo pipefail
dir=$1
files=()
for f in "$dir"/*; do [ -f "$f" ] && files+=("$f"); done
[ ${#files[@]} -gt 0 ] || { echo "summary.sh: no suites in $dir" >&2; echo "0 passed, 1 failed"; exit 1; }
awk '
  function short(s) { return length(s) <= 80 ? s : substr(s, 1, 38) "..." substr(s, length(s) - 38) }
  FNR == 1 { n++; suite[n] = FILENAME; sub(/.*\//, "", suite[n]); sub(/^[0-9]+-/, "", suite[n]) }
  $1 == "log" { log_[n] = substr($0, 5); next }
  $1 == "pass" { pass[n]++ }
  $1 == "skip" { skip[n]++ }
  $1 == "fail" { fail[n]++; failed[++nf] = sprintf("  %-10s %s", suite[n], substr($0, 6)) }
  END {
    print "== Summary"
    for (i = 1; i <= n; i++) {
      if (pass[i] + fail[i] + skip[i] == 0) {
        fail[i] = 1; failed[++nf] = sprintf("  %-10s (no results: it did not run)", suite[i])
      }
      printf "  %-10s %5d passed %4d failed%s\n", suite[i], pass[i], fail[i],
        skip[i] ? sprintf(" %4d skipped", skip[i]) : ""
      if (log_[i] != "") printf "             log: %s\n", log_[i]
      passed += pass[i]; failures += fail[i]
    }
    if (nf) {
      print "Failed:"
      for (i = 1; i <= nf; i++) print short(failed[i])
    }
    printf "%d passed, %d failed\n", passed, failures
    exit failures > 0
  }' "${files[@]}"
