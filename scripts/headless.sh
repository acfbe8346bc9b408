#!/usr/bin/env bash
# Runs a built program where there is no display: on a virtual X server of its own, in a
# D-Bus session of its own with the accessibility bus, clicks "Send Signal" once, prints
# what the window shows and saves a screenshot of it, then closes the program.
#   scripts/headless.sh PROGRAM RUN_DIR PROFILE SCREENSHOT LOG
# LOG gets what the virtual X server, the buses and the program write to standard error.
# Exits 0 on PASS, 1 on FAIL. scripts/run.sh runs it without a display.
set -euo pipefail
program=$(realpath "$1") rundir=$2 profile=$3 shot=$(realpath -m "$4") log=$(realpath -m "$5")
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${TILLKICK_HEADLESS:-}" ]; then
  export TILLKICK_HEADLESS=1
  # xvfb-run picks a free display (-a) and gives the server a cookie of its own (xauth).
  : >"$log"
  # The servers' and buses' chatter goes to the log; this script's own output keeps the
  # terminal (8, 9).
  exec 8>&1 9>&2 >>"$log" 2>&1
  exec xvfb-run -a -e "$log" -s "-screen 0 1024x768x24 -nolisten tcp -noreset" \
    dbus-run-session -- "$0" "$program" "$rundir" "$profile" "$shot" "$log"
fi
exec 1>&8 2>&9 8>&- 9>&-

prog_pid=""
# TERM closes the window as its close button does, after a pulse under way. A box waits
# for its answer first, and nobody answers it here: after 5 s the program is killed, on
# the simulated board, with the kick lines low while a box is open.
close() {
  [ -n "$prog_pid" ] || return 0
  kill -TERM "$prog_pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$prog_pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$prog_pid" 2>/dev/null; then
    echo "run.sh: the program did not end within 5 s of SIGTERM (a box open?): killed" >&2
    kill -KILL "$prog_pid" 2>/dev/null || true
  fi
  wait "$prog_pid" 2>/dev/null || true
  prog_pid=""
}
trap close EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

(cd "$rundir" && exec "$program" 2>>"$log") &
prog_pid=$!
rc=0
echo "Started $program on the virtual display $DISPLAY (messages: $log)"
/usr/bin/python3 "$here/headless.py" "$profile" "$shot" "$prog_pid" || rc=$?
close
echo "Closed the window."
exit $rc
