# Shared by the scripts that run the real program on a virtual X server; source it after
# setting `name` (for messages) and `log` (the board log to show on failure).
# Gives: $work (a scratch directory), fail, start_xvfb, wait_window, wait_exit, with
# every wait bounded and everything started cleaned up on exit; and `wire`, which reads the
# board log through its reader at $wirelog (bench/wirelog), set by the script.

work=$(mktemp -d "/tmp/tillkick-$name-XXXXXX")
xvfb_pid="" prog_pid=""
cleanup() {
  [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL [$name]: $*" >&2; [ -f "$log" ] && tail -n 20 "$log" >&2; exit 1; }

start_xvfb() {
  exec 3>"$work/display"
  # -noreset: a server that starts over when its last client leaves (an xdotool call
  # before the program has connected) can refuse the program's own connection.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  export DISPLAY=":$(head -n 1 "$work/display")"
}

# wait_window TITLE-REGEX: prints the id of the visible window with that title
wait_window() {
  local id="" deadline=$((SECONDS + 30))  # by the clock: a loaded machine makes each try slow
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) || true
    [ -n "$id" ] && { echo "$id"; return 0; }
    kill -0 "$prog_pid" 2>/dev/null || fail "program ended while waiting for window '$1'"
    sleep 0.05
  done
  local shown
  shown=$(for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    xdotool getwindowname "$w"; done | tr '\n' '|')
  fail "no window titled '$1' (visible: $shown)"
}

# wait_exit [CODE]: waits for the program started as $prog_pid to end with exit code CODE
# (0 unless given; `nonzero` for any other).
wait_exit() {
  local rc want=${1:-0}
  for _ in $(seq 200); do
    if ! kill -0 "$prog_pid" 2>/dev/null; then
      wait "$prog_pid" && rc=0 || rc=$?
      prog_pid=""
      if [ "$want" = nonzero ]; then [ "$rc" -ne 0 ] || fail "exit code 0"
      else [ "$rc" -eq "$want" ] || fail "exit code $rc, want $want"; fi
      return 0
    fi
    sleep 0.05
  done
  fail "program did not end"
}

# wire PROFILE WHAT KEY [N]: a field of the Nth record of that kind (pulse, wire) that the
# log's reader prints for the whole log, by the profile's wiring; -1 when there is none.
wire() {
  "$wirelog" --profile "$1" "$log" 2>/dev/null |
    awk -v what="what=$2" -v k="$3=" -v n="${4:-1}" '$1 == what && ++seen == n {
      for (i = 2; i <= NF; i++) if (index($i, k) == 1) { print substr($i, length(k) + 1); found = 1 } }
      END { if (!found) print -1 }'
}
