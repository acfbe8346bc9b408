#!/usr/bin/env bash
# The KR50 program with the accessibility bus beside the same without it: exec to first
# paint, idle CPU and wake-ups, peak memory. Writes key=value records to $bdir/atspi-raw/
# and its own section of bench/RESULTS.md (before the soak section). Nothing here is a test.
#   bench/atspi.sh [--rounds N] [--reps N] [--idle S]
# --rounds: start-ups per side (15); --reps: idle runs per side (5); --idle: seconds of
# each idle run (20).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bdir=$root/${TILLKICK_BENCH_BUILD:-build-bench}
rounds=15 reps=5 idle_s=20
inner=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=${2:-}; shift ;;
    --reps) reps=${2:-}; shift ;;
    --idle) idle_s=${2:-}; shift ;;
    --inner) inner=${2:-}; shift ;;  # with|without: one side, records to $raw
    *) echo "usage: bench/atspi.sh [--rounds N] [--reps N] [--idle S]" >&2; exit 2 ;;
  esac
  shift
done
for n in "$rounds" "$reps" "$idle_s"; do
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] || { echo "bench/atspi.sh: counts are numbers" >&2; exit 2; }
done
raw=$bdir/atspi-raw
tools=$bdir/tools
kv() { awk -v k="$2" '{ for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' "$1"; }
field() { awk -v e="$2" -v k="$3" '$1 == e { for (i = 2; i <= NF; i++) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' "$1"; }
# start_x: a virtual X server of its own for the side (its pid in $xvfb), DISPLAY set to it.
start_x() {
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  export DISPLAY=:$(head -n 1 "$work/display")
}

# ---- key latency, one side: without|bus|listener|orca|stalled|stalled-later, $rounds starts
if [ "${inner#keys-}" != "$inner" ]; then
  side=${inner#keys-}
  work=$(mktemp -d /tmp/tillkick-atspi-keys-XXXXXX)
  xvfb="" launcher="" listener="" prog="" registry="" reader=""
  cleanup() {
    [ -z "$registry" ] || kill -CONT "$registry" 2>/dev/null || true
    for p in $prog $reader $listener $launcher $xvfb; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
  }
  trap cleanup EXIT
  start_x
  if [ "$side" != without ]; then
    /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
    launcher=$!
    for _ in $(seq 100); do xprop -root AT_SPI_BUS 2>/dev/null | grep -q unix: && break; sleep 0.05; done
    /usr/bin/python3 -c 'import pyatspi; pyatspi.Registry.getDesktop(0)'
  fi
  if [ "$side" = orca ]; then
    # Orca itself, set up as its end-to-end test sets it up, with a window manager. It
    # finishes its start once the first program is on the bus.
    # shellcheck source=../tests/e2e/orca-home.sh
    . "$root/tests/e2e/orca-home.sh"
    orca_home "$work/home"
    reader=$speechd_pid
    openbox >/dev/null 2>&1 &
    reader="$reader $!"
    sleep 0.5
    orca --debug-file="$work/orca.log" >/dev/null 2>&1 &
    reader="$reader $!"
    sleep 3
  elif [ "$side" != without ] && [ "$side" != bus ]; then
    # A screen reader's key listener, which takes no key.
    /usr/bin/python3 "$root/tests/e2e/atspi.py" listen-keys &
    listener=$!
  fi
  for r in $(seq "$rounds"); do
    rm -f "$work/wire.log"
    cp "$bdir/drivers/simboard/WinIo32.dll" "$work/"
    printf '[board]\nlog=%s\n' "$work/wire.log" >"$work/WinIo32.sys"
    (cd "$work" && exec "$bdir/kr50/TillKick") &
    prog=$!
    for _ in $(seq 100); do grep -q ' IN   048C' "$work/wire.log" 2>/dev/null && break; sleep 0.05; done
    if [ "$side" = orca ]; then
      for _ in $(seq 300); do grep -q "SPEECH OUTPUT: 'Screen reader on.'" "$work/orca.log" 2>/dev/null && break; sleep 0.05; done
    fi
    sleep 2  # on the bus, and the listener known
    # Without a window manager nothing gives it the focus.
    win=$(xdotool search --onlyvisible --name '^  $' | head -n 1)
    xdotool windowfocus "$win"
    if [ "${side#stalled}" != "$side" ]; then
      address=$(xprop -root AT_SPI_BUS | sed -n 's/^AT_SPI_BUS(STRING) = "\(.*\)"$/\1/p')
      registry=$(dbus-send --bus="$address" --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.a11y.atspi.Registry |
        awk '/uint32/ { print $2 }')
      kill -STOP "$registry"
    fi
    # stalled-later: a first key has run into the bound already.
    before=()
    [ "$side" = stalled-later ] && before=(Shift_L)
    /usr/bin/python3 "$root/bench/keylat.py" "$work/wire.log" "${before[@]}" |
      sed "s/^/side=$side /" >>"$raw/keys-$side.kv"
    "$tools/xclose" "$win" 2>/dev/null || kill "$prog" 2>/dev/null
    [ -z "$registry" ] || kill -CONT "$registry" 2>/dev/null || true
    registry=""
    wait "$prog" 2>/dev/null || true
  done
  exit 0
fi

# ---- one side, in the environment it is given ------------------------------------------
if [ -n "$inner" ]; then
  work=$(mktemp -d /tmp/tillkick-atspi-bench-XXXXXX)
  xvfb="" launcher=""
  cleanup() {
    [ -n "$launcher" ] && kill "$launcher" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    rm -rf "$work"
  }
  trap cleanup EXIT
  start_x
  if [ "$inner" = with ]; then
    /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
    launcher=$!
    for _ in $(seq 100); do xprop -root AT_SPI_BUS 2>/dev/null | grep -q unix: && break; sleep 0.05; done
    # A client on the bus, as a screen reader is: the registry is up and listening.
    /usr/bin/python3 -c 'import pyatspi; pyatspi.Registry.getDesktop(0)'
  fi
  run_dir() {
    rm -rf "$1" && mkdir -p "$1"
    cp "$bdir/drivers/simboard/WinIo32.dll" "$1/"
    : >"$1/WinIo32.sys"
  }
  close() {  # EV-FILE TKRUN-PID
    local win
    win=$(field "$1" mapped window)
    "$tools/xclose" "$win" || true
    for _ in $(seq 100); do kill -0 "$2" 2>/dev/null || return 0; sleep 0.05; done
    kill "$2" 2>/dev/null || true
  }
  for r in $(seq "$rounds"); do
    d=$work/s$r
    run_dir "$d"
    "$tools/tkrun" "$d/ev" 20 "$d" "$bdir/kr50/TillKick" &
    t=$!
    for _ in $(seq 200); do grep -q '^painted' "$d/ev" 2>/dev/null && break; sleep 0.02; done
    sleep 0.3
    close "$d/ev" "$t"
    wait "$t" || true
    echo "what=startup bus=$inner mapped_ms=$(field "$d/ev" mapped ms) painted_ms=$(field "$d/ev" painted ms) rss_kb=$(field "$d/ev" exit rss_kb)" >>"$raw/startup-$inner.kv"
  done
  for r in $(seq "$reps"); do
    d=$work/i$r
    run_dir "$d"
    "$tools/tkrun" "$d/ev" $((idle_s + 30)) "$d" "$bdir/kr50/TillKick" &
    t=$!
    for _ in $(seq 200); do grep -q '^painted' "$d/ev" 2>/dev/null && break; sleep 0.02; done
    p=$(field "$d/ev" start pid)
    sleep 1
    c0=$(cat /proc/"$p"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f\n", s }')
    w0=$(cat /proc/"$p"/task/*/status | awk '$1 == "voluntary_ctxt_switches:" { s += $2 } END { print s + 0 }')
    t0=$(date +%s%N)
    sleep "$idle_s"
    c1=$(cat /proc/"$p"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f\n", s }')
    w1=$(cat /proc/"$p"/task/*/status | awk '$1 == "voluntary_ctxt_switches:" { s += $2 } END { print s + 0 }')
    t1=$(date +%s%N)
    threads=$(ls /proc/"$p"/task | wc -l)
    close "$d/ev" "$t"
    wait "$t" || true
    awk -v c=$((c1 - c0)) -v w=$((w1 - w0)) -v t=$((t1 - t0)) -v rss="$(field "$d/ev" exit rss_kb)" \
      -v bus="$inner" -v th="$threads" 'BEGIN {
      printf "what=idle bus=%s cpu_pct=%.4f wakeups_per_s=%.2f threads=%d rss_mib=%.2f\n",
        bus, 100 * c / t, w / (t / 1e9), th, rss / 1024 }' >>"$raw/idle-$inner.kv"
  done
  exit 0
fi

# ---- both sides, and the section ------------------------------------------------------
scripts/deps.sh window tests
echo "== build (Release, $bdir/)"
cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILLKICK_TESTS=OFF >/dev/null
cmake --build "$bdir" --target tillkick_kr50 WinIo32
cmake -S bench -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tools" --target tkrun xclose
rm -rf "$raw" && mkdir -p "$raw"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
opts=(--rounds "$rounds" --reps "$reps" --idle "$idle_s")
echo "== without a session bus: $rounds start-ups, $reps x $idle_s s idle"
env -u DBUS_SESSION_BUS_ADDRESS -u AT_SPI_BUS_ADDRESS TILLKICK_BENCH_BUILD="${bdir#"$root"/}" \
  bench/atspi.sh "${opts[@]}" --inner without
echo "== with the accessibility bus: the same"
env -u AT_SPI_BUS_ADDRESS TILLKICK_BENCH_BUILD="${bdir#"$root"/}" \
  dbus-run-session -- bench/atspi.sh "${opts[@]}" --inner with
for side in without bus listener orca stalled stalled-later; do
  echo "== key latency: $side"
  if [ "$side" = without ]; then
    env -u DBUS_SESSION_BUS_ADDRESS -u AT_SPI_BUS_ADDRESS TILLKICK_BENCH_BUILD="${bdir#"$root"/}" \
      bench/atspi.sh --rounds "$rounds" --inner keys-$side
  elif [ "$side" = orca ]; then
    # Orca will not start while another of the user runs: one at a time on this machine.
    flock /tmp/tillkick-orca.lock env -u AT_SPI_BUS_ADDRESS TILLKICK_BENCH_BUILD="${bdir#"$root"/}" \
      dbus-run-session -- bench/atspi.sh --rounds "$rounds" --inner keys-$side
  else
    env -u AT_SPI_BUS_ADDRESS TILLKICK_BENCH_BUILD="${bdir#"$root"/}" \
      dbus-run-session -- bench/atspi.sh --rounds "$rounds" --inner keys-$side
  fi
done
cat "$raw"/*.kv

# med KEY FILE: median (min–max)
med() {
  kv "$2" "$1" | sort -g | awk '{ v[NR] = $1 } END { if (!NR) { print "–"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s (%s–%s)", m, v[1], v[NR] }'
}
medv() { med "$@" | cut -d' ' -f1; }
ratio=$(awk -v a="$(medv painted_ms "$raw/startup-with.kv")" -v b="$(medv painted_ms "$raw/startup-without.kv")" \
  'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
met_paint=$(awk -v r="$ratio" 'BEGIN { print r <= 1.2 ? "yes" : "no" }')
met_wake=$(awk -v a="$(medv wakeups_per_s "$raw/idle-with.kv")" -v b="$(medv wakeups_per_s "$raw/idle-without.kv")" \
  'BEGIN { print (a - b <= 0.5 && a - b >= -0.5) ? "yes" : "no" }')
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- . ':!bench/RESULTS.md' 2>/dev/null || commit="$commit with local changes"
work=$(mktemp -d /tmp/tillkick-atspi-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
section=$work/section.md
base=$(medv latency_ms "$raw/keys-without.kv")
met_bus=$(awk -v a="$(medv latency_ms "$raw/keys-bus.kv")" -v b="$base" 'BEGIN { print a - b <= 5 ? "yes" : "no" }')
# The goals are for the wait the bus adds: less the figure without a bus (xdotool's own
# start and the way to the handler).
met_listener=$(awk -v a="$(medv latency_ms "$raw/keys-listener.kv")" -v b="$base" 'BEGIN { print a - b <= 20 ? "yes" : "no" }')
met_orca=$(awk -v a="$(medv latency_ms "$raw/keys-orca.kv")" 'BEGIN { print a <= 20 ? "yes" : "no" }')
met_first=$(awk -v a="$(medv latency_ms "$raw/keys-stalled.kv")" -v b="$base" 'BEGIN { print a - b <= 110 ? "yes" : "no" }')
met_later=$(awk -v a="$(medv latency_ms "$raw/keys-stalled-later.kv")" -v b="$base" 'BEGIN { print a - b <= 5 ? "yes" : "no" }')
{
  echo "## Through the accessibility bus"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores; load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after; commit $commit; made by \`bench/atspi.sh\`."
  echo
  echo "| Figure (KR50) | Without a bus | With the accessibility bus | Goal | Met |"
  echo "|---|---|---|---|---|"
  echo "| Exec to first paint (ms) | $(med painted_ms "$raw/startup-without.kv") | $(med painted_ms "$raw/startup-with.kv") | with ≤ 1.2 × without (is $ratio ×) | $met_paint |"
  echo "| Exec to the window mapped (ms) | $(med mapped_ms "$raw/startup-without.kv") | $(med mapped_ms "$raw/startup-with.kv") |  |  |"
  echo "| Wake-ups per second, idle | $(med wakeups_per_s "$raw/idle-without.kv") | $(med wakeups_per_s "$raw/idle-with.kv") | unchanged (5) | $met_wake |"
  echo "| CPU, idle (%) | $(med cpu_pct "$raw/idle-without.kv") | $(med cpu_pct "$raw/idle-with.kv") |  |  |"
  echo "| Threads, idle | $(med threads "$raw/idle-without.kv") | $(med threads "$raw/idle-with.kv") |  |  |"
  echo "| Peak memory, idle run (MiB) | $(med rss_mib "$raw/idle-without.kv") | $(med rss_mib "$raw/idle-with.kv") |  |  |"
  echo
  echo "| Key latency, Space to the pulse (ms) | Median (min–max) | Goal | Met |"
  echo "|---|---|---|---|"
  echo "| Without a bus | $(med latency_ms "$raw/keys-without.kv") |  |  |"
  echo "| With the bus, no screen reader | $(med latency_ms "$raw/keys-bus.kv") | as without (≤ 5 more) | $met_bus |"
  echo "| With a screen reader's key listener | $(med latency_ms "$raw/keys-listener.kv") | ≤ 20 more than without | $met_listener |"
  echo "| With Orca running | $(med latency_ms "$raw/keys-orca.kv") | ≤ 20 | $met_orca |"
  echo "| Stalled bus, first key | $(med latency_ms "$raw/keys-stalled.kv") | ≤ 110 more than without | $met_first |"
  echo "| Stalled bus, a later key | $(med latency_ms "$raw/keys-stalled-later.kv") | as without (≤ 5 more) | $met_later |"
  echo
  echo "How: a Release build on a healthy simulated board under Xvfb, no window manager. Without:"
  echo "no session bus at all. With: a D-Bus session (\`dbus-run-session\`), the accessibility bus"
  echo "started by \`at-spi-bus-launcher\` on the display, and its registry running (a pyatspi client"
  echo "asked for the desktop first), so that the program finds the bus, puts its tree on it and"
  echo "registers. $rounds start-ups a side, timed by \`bench/tkrun\` (exec to the first damage in the"
  echo "window); $reps idle runs a side of $idle_s s each, one second after the first paint, CPU time"
  echo "and voluntary context switches of all the program's threads from /proc. Peak memory is the"
  echo "process's maximum resident set at exit. Cells are median (min–max). Key latency: $rounds"
  echo "start-ups a side, one press of Space on \"Send Signal\" each, typed by xdotool, to the pulse's first write"
  echo "in the board's log (\`bench/keylat.py\`; xdotool's own start included, as on every side):"
  echo "no bus; the bus with its registry; the same with a key listener registered as a screen"
  echo "reader's (pyatspi, taking no key); Debian's Orca itself (with openbox and a speech-dispatcher"
  echo "into a null sound sink, as its end-to-end test runs it); and the pyatspi listener with the registry stopped after the"
  echo "start (SIGSTOP): Space as the first key waits out the 100 ms bound; after a Shift that"
  echo "has waited it out, Space does not wait."
} >"$section"
results=bench/RESULTS.md
[ -f "$results" ] || : >"$results"
awk -v sec="$section" '
  BEGIN { while ((getline l < sec) > 0) s = s l "\n" }
  /^## Through the accessibility bus$/ { skip = 1; if (!done) { printf "%s\n", s; done = 1 }; next }
  skip && /^## / { skip = 0 }
  skip { next }
  /^## Soak$/ && !done { printf "%s\n", s; done = 1 }
  { print }
  END { if (!done) printf "\n%s", s }' "$results" >"$work/results.md"
mv "$work/results.md" "$results"
cat "$section"
echo "(written to $results)"
