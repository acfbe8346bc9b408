# Shortens ctest's output to lines of at most 80 columns and records each test's result.
#   ctest ... | awk -v records=FILE -f scripts/ctest-lines.awk
# A test's line becomes "  12/678 ok      0.4 s  NAME", its name cut in the middle when
# long; a failed test's own output (--output-on-failure) passes as it is; the "Start"
# lines and ctest's closing summary are dropped (scripts/summary.sh gives one for all).
# FILE gets one line per test: "pass NAME", "fail NAME (WHY)" or "skip NAME (WHY)". A test
# that ctest ran again (--repeat until-pass) shows "again" and is recorded as it ended.
function short(name, room) {
  if (length(name) <= room) return name
  return substr(name, 1, int((room - 3) / 2)) "..." substr(name, length(name) - (room - 3 - int((room - 3) / 2)) + 1)
}
/^ *Start +[0-9]+: / { next }
/^(Internal ctest changing|Test project )/ { next }
/^[0-9]+% tests passed/ { tail = 1 }
tail { next }
match($0, /^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: /) {
  head = substr($0, 1, RLENGTH)
  rest = substr($0, RLENGTH + 1)
  split(head, f, " ")
  count = f[1] ~ /\// ? f[1] : "again"
  if (count != "again") total = substr(count, index(count, "/") + 1)
  # NAME, then dots and the status (behind *** unless it passed), then the seconds
  if (!match(rest, / [0-9.]+ sec$/)) { print; next }
  seconds = substr(rest, RSTART + 1, RLENGTH - 5) + 0
  rest = substr(rest, 1, RSTART - 1)
  # the status: "Passed" behind blanks, anything else behind "***"
  if (match(rest, / +Passed *$/)) { status = "Passed"; name = substr(rest, 1, RSTART - 1) }
  else if (match(rest, /\*\*\*.*$/)) { status = substr(rest, RSTART + 3); name = substr(rest, 1, RSTART - 1) }
  else { print; next }
  sub(/ +$/, "", status)
  sub(/ *\.*$/, "", name)
  sub(/  # GetParam\(\) = .*$/, "", name)  # GoogleTest's note on a parameterised test
  if (status == "Passed") { word = "ok"; kind = "pass" }
  else if (status == "Skipped" || status == "Not Run (Disabled)") { word = "skipped"; kind = "skip" }
  else { word = "FAILED"; kind = "fail" }
  line = sprintf("%" (2 * length(total) + 1) "s %-7s %6.1f s  ", count, word, seconds)
  print line short(name, 80 - length(line))
  fflush()
  if (!(name in result)) order[++tests] = name
  result[name] = kind " " name (kind == "pass" ? "" : " (" status ")")
  next
}
{ print; fflush() }
END {
  if (records == "") exit
  for (i = 1; i <= tests; i++) print result[order[i]] >>records
  close(records)
}
