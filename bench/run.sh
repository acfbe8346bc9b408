#!/usr/bin/env bash
# Benchmarks both deliverables on the simulated board, in real windows under Xvfb, as
# Linux programs and as Windows programs under wine64, and prints one table (also written
# to bench/RESULTS.md). Nothing here is a test.
#   bench/run.sh [--quick] [--reps N] [--linux-only]
#   bench/run.sh --soak [--minutes N]
# --quick: 10 s of idle polling per run instead of 60 s. --reps: repetitions of the idle
# runs (at least 5); the start-up rounds, a few seconds each, are three times as many.
# --linux-only: without the Windows programs (their columns show "–").
# --soak: instead of all that, an hour (or N minutes) of polling with a pulse a minute
# (bench/soak.sh); it replaces only the soak section of bench/RESULTS.md.
# Every figure goes into a record of key=value fields, one line a run (what=bare, text,
# kr50, kr40, auto or timer, and the figures), and is read back by its name.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# Another build directory lets a second run go while one is still using the first.
bdir=${TILLKICK_BENCH_BUILD:-build-bench}

usage() { echo "usage: bench/run.sh [--quick] [--reps N] [--linux-only] | --soak [--minutes N]"; }
mode=full idle_s=60 reps=5 soak_min=60 windows=1
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) mode=quick idle_s=10 ;;
    --reps) reps=${2:-}; shift ;;
    --soak) mode=soak ;;
    --minutes) soak_min=${2:-}; shift ;;
    --linux-only) windows=0 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
[[ "$reps" =~ ^[0-9]+$ ]] && [ "$reps" -ge 5 ] || { echo "--reps: at least 5" >&2; exit 2; }
rounds=$((3 * reps))
[[ "$soak_min" =~ ^[0-9]+$ ]] && [ "$soak_min" -ge 1 ] || { echo "--minutes: at least 1" >&2; exit 2; }
soak_s=$((60 * soak_min))

poll_ms=200 verdict_ticks=4
settle_s=1  # after the window is shown, before the idle window starts

if [ "$windows" = 1 ]; then scripts/deps.sh window tests windows; else scripts/deps.sh window tests; fi
echo "== build (Release, $bdir/)"
cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILLKICK_TESTS=OFF >/dev/null
cmake --build "$bdir"
cmake -S bench -B "$bdir"/tools -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$bdir"/tools
tools=$root/$bdir/tools
# The transfer log is read by its one reader, which knows the profiles' wiring and prints
# key=value records (bench/wirelog).
wirelog() { "$tools/wirelog/wirelog" "$@"; }  # --profile P [--from LINE] [--to LINE] LOG
[ "$mode" = soak ] && windows=0
[ "$windows" = 1 ] && source bench/windows.sh && windows_build

# What a run starts, per platform; `use_platform` switches between them. The Windows
# programs run under Wine, whose top-level windows bypass the window manager.
use_platform() {  # linux | win64
  plat=$1
  if [ "$plat" = linux ]; then
    rec="" tkrun_opts=() wine=()
    dll=$root/$bdir/drivers/simboard/WinIo32.dll
    bare=("$tools/bare_window") exe=TillKick
    progdir=$root/$bdir
  else
    rec="win-" tkrun_opts=(--override-redirect) wine=("$wine_loader")
    dll=$root/$wbdir/drivers/simboard/WinIo32.dll
    bare=("$wine_loader" "$root/$wbdir/tools/bare_window.exe") exe=TillKick.exe
    progdir=$root/$wbdir
  fi
}
program() { echo "$progdir/$1/$exe"; }  # PROFILE
use_platform linux

work=$(mktemp -d /tmp/tillkick-bench-XXXXXX)
xvfb_pids=() bg_pids=()
cleanup() {
  local p
  for p in "${bg_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Each tkrun put its program in a process group of its own, led by the recorded pid;
  # only runs that have not ended are signalled.
  local ev
  for ev in "$work"/*/ev; do
    [ -f "$ev" ] || continue
    awk '$1 == "exit" || $1 == "timeout" { done = 1 } END { exit done }' "$ev" || continue
    p=$(field "$ev" start pid)
    [ -n "$p" ] && kill -TERM -- "-$p" 2>/dev/null || true
  done
  # Wine's servers go before the X servers they draw on.
  [ "$windows" = 1 ] && windows_cleanup
  for p in "${xvfb_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "bench: $*" >&2; exit 1; }

# start_xvfb NAME: starts a server; its display name goes to $work/NAME.display
start_xvfb() {
  local f="$work/$1.display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$f" >/dev/null 2>&1 &
  xvfb_pids+=($!)
  echo "$!" >"$work/$1.pid"
  for _ in $(seq 100); do [ -s "$f" ] && break; sleep 0.05; done
  [ -s "$f" ] || die "Xvfb did not start"
}
display_of() { echo ":$(head -n 1 "$work/$1.display")"; }

# prepare DIR [CONFIG-TEXT]: a run directory with the board library, a logging board file
prepare() {
  mkdir -p "$1"
  cp "$dll" "$1/"
  printf '[board]\nlog=wire.log\nsteer_file=DRAWER.CMD\n' >"$1/WinIo32.sys"
  [ -n "${2:-}" ] && printf '%s\n' "$2" >"$1/CONFIG.INI"
  return 0
}

# wait_for FILE AWK-CONDITION TENTHS: waits until a line of FILE matches
wait_for() {
  for _ in $(seq "$3"); do
    [ -f "$1" ] && awk "$2 { found = 1 } END { exit !found }" "$1" && return 0
    sleep 0.1
  done
  return 1
}
# Records: fields key=value, split by blanks; tkrun's begin with their kind (start, mapped,
# painted, exit). `parse` fills r[] with the fields of the line at hand, as strings: compare
# numbers as r[k] + 0.
parse='function parse(  i, j) { split("", r); for (i = 1; i <= NF; i++) if (j = index($i, "=")) r[substr($i, 1, j - 1)] = substr($i, j + 1) }'
field() { awk -v kind="$2" -v k="$3" "$parse"' $1 == kind { parse(); print r[k]; exit }' "$1"; }  # FILE KIND KEY

# launch DIR TIMEOUT PROGRAM...: starts tkrun in the background; its pid in $launched
launch() {
  local dir=$1 timeout=$2
  shift 2
  "$tools/tkrun" "${tkrun_opts[@]}" "$dir/ev" "$timeout" "$dir" "$@" &
  launched=$!
}

# close_window DIR PID: asks the window to close, again if need be, and reaps tkrun
close_window() {
  local win n
  win=$(field "$1/ev" mapped window)
  for n in 1 2 3; do
    "$tools/xclose" "$win" || true
    wait_for "$1/ev" '$1 == "exit"' 20 && break
    echo "bench: $(basename "$1"): close request $n not answered" >&2
    echo "$(basename "$1")" >>"$work/unanswered.txt"
  done
  wait "$2" || die "$(basename "$1"): did not end after close (tkrun $?)"
}

# click_pulse DIR PROFILE: clicks "Send Signal" and waits for the pulse in the log. Where
# the X window holds a frame drawn around the 363x114 client area (Wine), the click moves
# by the frame's border and title bar.
click_pulse() {
  local lines win bx ty
  lines=$(wc -l <"$1/wire.log")
  win=$(field "$1/ev" mapped window)
  read -r bx ty < <(xwininfo -id "$win" | awk '$1 == "Width:" { w = $2 } $1 == "Height:" { h = $2 }
    END { b = int((w - 363) / 2); print b, h - 114 - b }')
  xdotool mousemove --window "$win" $((72 + bx)) $((64 + ty)) click 1
  sleep "0.$((${pulse_ms[$2]} / 100 + 1))"
  local n
  for n in $(seq 50); do
    [ "$(wirelog --profile "$2" --from "$lines" "$1/wire.log" | value pulse complete)" = 1 ] && break
    sleep 0.1
  done
  [ "$n" -lt 50 ] || die "$2: no pulse after the click"
  echo "$lines"
}

# ---- the transfer log's records --------------------------------------------------------
# pick WHAT PREFIX KEY[:NAME]...: from wirelog's records on stdin, the named fields of the
# first record of that kind, as PREFIXNAME=value (NAME defaults to KEY)
pick() {
  local what=$1 prefix=$2
  shift 2
  awk -v what="$what" -v p="$prefix" -v keys="$*" "$parse"' { parse() } r["what"] == what && !done {
    n = split(keys, k, " "); s = ""
    for (i = 1; i <= n; i++) { m = split(k[i], kn, ":"); s = s (i > 1 ? " " : "") p kn[m] "=" r[kn[1]] }
    print s; done = 1 }'
}
value() { awk -v what="$1" -v k="$2" "$parse"' { parse() } r["what"] == what { print r[k]; exit }'; }  # WHAT KEY
# The profiles' pulse widths, as the reader knows them.
declare -A pulse_ms
for profile in kr50 kr40; do pulse_ms[$profile]=$(wirelog --profile $profile /dev/null | value wire pulse_ms); done
# The first pulse after line FROM: read-write-read four times on the kick register.
pulse() {  # LOG FROM PROFILE
  local r
  r=$(wirelog --profile "$3" --from "$2" "$1" | pick pulse "" transfers signature width_ms width2_ms both_high_ms gap_us)
  echo "${r:-transfers=0 signature=none width_ms=-1 width2_ms=-1 both_high_ms=-1 gap_us=-1}"
}
want_sig="IN,OUT,IN,IN,OUT,IN,IN,OUT,IN,IN,OUT,IN"

cpu_ns() {  # PID: time on a CPU of all its threads (not %d: mawk stops it at 2^31 - 1)
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'
}
wakeups() {  # PID: voluntary context switches of all its threads
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '$1 == "voluntary_ctxt_switches:" { s += $2 } END { print s + 0 }'
}

if [ "$mode" = soak ]; then
  source bench/soak.sh
  soak
  exit 0
fi

# ---- 1, 3 and 4: start-up and pulses, serially on one server -------------------------
# Exec to shown: tkrun forks and execs the program itself and stamps the first damage
# (drawing) inside its first top-level window; both watches are in place before the fork.
# shown DIR: the record fields of exec to map and to first paint
shown() { echo "mapped_ms=$(field "$1/ev" mapped ms) painted_ms=$(field "$1/ev" painted ms)"; }
startup_run() {  # WHAT ROUND: one start-up run; WHAT is bare, text, kr50 or kr40
  local what=$1 r=$2 d="$work/$rec$1-$2" pid from
  sleep 0.2  # lets the server finish with the previous client
  case "$what" in
    bare | text)
      mkdir -p "$d"
      if [ "$what" = bare ]; then launch "$d" 20 "${bare[@]}"; else launch "$d" 20 "${bare[@]}" text; fi
      pid=$launched
      wait_for "$d/ev" '$1 == "painted"' 100 || die "$what window: no paint"
      close_window "$d" "$pid"
      echo "what=$what $(shown "$d")" >>"$work/${rec}startup.txt"
      ;;
    *)
      prepare "$d"
      launch "$d" 20 "${wine[@]}" "$(program "$what")"
      pid=$launched
      wait_for "$d/ev" '$1 == "painted"' 100 || die "$what: no paint"
      sleep 0.5
      from=$(click_pulse "$d" "$what")
      sleep 0.3
      close_window "$d" "$pid"
      echo "what=$what $(shown "$d") $(pulse "$d/wire.log" "$from" "$what")" >>"$work/${rec}startup.txt"
      ;;
  esac
}

# One round: the four start-up runs, in an order that rotates from round to round so that
# none always comes first, then KR50 unattended.
startup_round() {  # ROUND
  local r=$1 order=(bare text kr50 kr40) i d lines after
  for i in 0 1 2 3; do startup_run "${order[$(((i + r) % 4))]}" "$r"; done
  d="$work/${rec}auto-$r"; prepare "$d" $'[CONFIG]\nAutoRun=1\nAutoClose=1'
  launch "$d" 20 "${wine[@]}" "$(program kr50)"
  wait "$launched" || die "unattended run did not end by itself"
  [ "$(field "$d/ev" exit status)" = 0 ] || die "unattended run: exit status $(field "$d/ev" exit status)"
  # the verdict ticks: the transfers after the pulse, up to the release
  after=$(wirelog --profile kr50 "$d/wire.log" | value pulse end_line)
  echo "what=auto $(shown "$d") exit_ms=$(field "$d/ev" exit ms) $(pulse "$d/wire.log" 0 kr50)" \
    "$(wirelog --profile kr50 --from "$after" "$d/wire.log" | pick wire verdict_ ticks transfers others per_tick)" \
    >>"$work/${rec}startup.txt"
}

# ---- 2, 3 and 4: idle polling -----------------------------------------------------------
# idle_run WHAT ROUND LOG: WHAT is a profile, or "timer" for the bare window that only
# takes a timer tick every 200 ms; LOG=1 with the board's transfer log, 0 with a board that
# neither logs nor looks for its steering file, so that the CPU is the program's.
# The program is the process tkrun started (under Wine the loader becomes it), and the
# prefix's wineserver, which delivers its timer messages, is counted beside Xvfb.
server_of() { [ "$1" = timer ] && echo startup || echo "idle-$1"; }
idle_run() {
  local p=$1 r=$2 logged=$3 d="$work/${rec}idle-$1-$2-$3" pid prog cmd
  if [ "$p" = timer ]; then
    mkdir -p "$d"
    cmd=("${bare[@]}" timer)
  else
    prepare "$d"
    [ "$logged" = 1 ] || printf '[board]\nsteer_file=\n' >"$d/WinIo32.sys"
    cmd=("${wine[@]}" "$(program "$p")")
  fi
  launch "$d" $((idle_s + 60)) "${cmd[@]}"
  pid=$launched
  wait_for "$d/ev" '$1 == "painted"' 100 || die "$p: no window"
  prog=$(field "$d/ev" start pid)
  sleep "$settle_s"
  local x s=0 c0 w0 x0 s0=0 t0 l0=0 c1 w1 x1 s1=0 t1 l1=0
  x=$(cat "$work/$(server_of "$p").pid")
  [ "$plat" = linux ] || s=$(wineserver_pid "$(server_of "$p")")
  [ "$logged" = 1 ] && l0=$(wc -l <"$d/wire.log")
  c0=$(cpu_ns "$prog") w0=$(wakeups "$prog") x0=$(cpu_ns "$x") t0=$(date +%s%N)
  [ "$s" = 0 ] || s0=$(cpu_ns "$s")
  sleep "$idle_s"
  c1=$(cpu_ns "$prog") w1=$(wakeups "$prog") x1=$(cpu_ns "$x") t1=$(date +%s%N)
  [ "$s" = 0 ] || s1=$(cpu_ns "$s")
  # a server that went away would read as one that did nothing
  [ "$s" = 0 ] || [ -d "/proc/$s" ] || die "$p: the wineserver of the run is gone"
  [ "$logged" = 1 ] && l1=$(wc -l <"$d/wire.log")
  close_window "$d" "$pid"
  local ticks="ticks=0 transfers=0 others=0 per_tick=0 period_ms=0 p99_ms=0"
  if [ "$logged" = 1 ]; then
    ticks=$(wirelog --profile "$p" --from "$l0" --to "$l1" "$d/wire.log" |
      pick wire "" ticks transfers others per_tick period_ms p99_ms)
  fi
  # one write a record, so that the records of the runs side by side do not mix
  echo "what=$p $ticks $(awk -v c=$((c1 - c0)) -v w=$((w1 - w0)) \
    -v x=$((x1 - x0)) -v t=$((t1 - t0)) -v s=$((s1 - s0)) -v rss="$(field "$d/ev" exit rss_kb)" 'BEGIN {
      printf "cpu_pct=%.4f wakeups_per_s=%.2f xvfb_pct=%.4f wineserver_pct=%.4f rss_mib=%.2f",
        100 * c / t, w / (t / 1e9), 100 * x / t, 100 * s / t, rss / 1024 }')" >>"$work/${rec}idle-$logged.txt"
}
idle_series() {  # WHAT LOG
  export DISPLAY
  DISPLAY=$(display_of "$(server_of "$1")")
  [ "$plat" = linux ] || use_prefix "$(server_of "$1")"
  for r in $(seq "$reps"); do idle_run "$1" "$r" "$2"; done
}

# The whole series for the platform in use, on the three servers.
measure() {
  local what=programs logged p r
  [ "$plat" = linux ] || { what="Windows programs under wine64"; use_prefix startup; }
  export DISPLAY
  DISPLAY=$(display_of startup)
  echo "== $what: start-up and pulses: $rounds rounds (after one warm-up round) of bare window, bare window with text, KR50, KR40 (in rotating order), KR50 unattended"
  startup_round 0
  : >"$work/${rec}startup.txt"
  for r in $(seq "$rounds"); do startup_round "$r"; done
  for logged in 1 0; do
    echo "== $what: idle polling $([ $logged = 1 ] && echo "with the transfer log" || echo "without the transfer log, and the bare window with a timer"): $reps runs of ${idle_s} s per deliverable, all at once"
    idle_series kr50 "$logged" &
    bg_pids+=($!)
    idle_series kr40 "$logged" &
    bg_pids+=($!)
    if [ "$logged" = 0 ]; then
      idle_series timer 0 &
      bg_pids+=($!)
    fi
    for p in "${bg_pids[@]}"; do wait "$p" || die "idle runs failed"; done
    bg_pids=()
  done
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
start_xvfb startup
start_xvfb idle-kr50
start_xvfb idle-kr40
measure
if [ "$windows" = 1 ]; then
  use_platform win64
  windows_start startup idle-kr50 idle-kr40
  measure
  use_platform linux
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- the table ---------------------------------------------------------------------------
# The raw records stay in $bdir/bench-raw/ for a second look.
rm -rf "$bdir/bench-raw"
mkdir -p "$bdir/bench-raw"
cp "$work"/*.txt "$bdir/bench-raw/"
# Columns go through pipes: `col` prints one key's values, the rest read them.
col() {  # FILE KEY WHAT: the values of one key in the records of that kind
  awk -v k="$2" -v w="$3" "$parse"' { parse() } r["what"] == w { print r[k] }' "$1"
}
ratio() {  # WHAT OVER-WHAT KEY: per round, this record's value over that one's, in $S
  awk -v a="$1" -v b="$2" -v k="$3" "$parse"' { parse() } r["what"] == a { x[++n] = r[k] }
    r["what"] == b { y[++m] = r[k] } END { for (i = 1; i <= n; i++) print x[i] / y[i] }' "$S"
}
# agg [DECIMALS]: "median (min–max)"; med: the median
agg() {
  sort -g | awk -v d="${1:-1}" '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%." d "f (%." d "f–%." d "f)", m, v[1], v[NR] }'
}
med() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
yesno() { awk "BEGIN { print ($1) ? \"yes\" : \"no\" }"; }
within() { yesno "$(med | awk -v w="$1" '{ d = ($1 - w) / w; print d < 0 ? -d : d }') <= $2"; }  # WANT SHARE
both() { [ "$1" = yes ] && [ "$2" = yes ] && echo yes || echo no; }
# all FILE CONDITION WANT: every record that CONDITION picks also meets WANT
all() { awk "$parse"' { parse() } ('"$2"') && !('"$3"') { bad++ } END { exit bad > 0 }' "$1"; }

# figures PLATFORM: the cells of one platform's columns, from its records; a platform
# that was not measured keeps empty cells ("–").
declare -A cell met
pair() {  # CELL DECIMALS KEY FILE: both profiles' cells of one figure
  cell[$P.$1.kr50]=$(col "$4" "$3" kr50 | agg "$2") cell[$P.$1.kr40]=$(col "$4" "$3" kr40 | agg "$2")
}
figures() {
  local P=$1 p
  [ "$P" = linux ] || [ "$windows" = 1 ] || return 0
  use_platform "$P"
  S=$work/${rec}startup.txt
  [ -s "$S" ] || return 0
  local L=$work/${rec}idle-1.txt Q=$work/${rec}idle-0.txt floor ar
  floor=$(awk -v b="$(col "$S" painted_ms bare | med)" -v p="${pulse_ms[kr50]}" -v i="$poll_ms" \
    -v k="$verdict_ticks" 'BEGIN { print p + k * i + b }')
  ar=$(col "$S" exit_ms auto | awk -v f="$floor" '{ print $1 / f }')

  cell[$P.auto.kr50]=$(col "$S" exit_ms auto | agg 1)
  cell[$P.floor.kr50]=$(printf '%.1f' "$floor")
  cell[$P.floor_ratio.kr50]=$(agg 3 <<<"$ar")
  met[$P.floor_ratio]=$(yesno "$(med <<<"$ar") <= 1.05")
  pair per_tick 3 per_tick "$L"
  # every idle tick one read of the sense register; the unattended runs end on the fourth
  # verdict tick after exactly that many reads of it. (The tick that was due during the
  # pulse comes as soon as it ends, and may lie closer than 50 ms to the next one, so the
  # verdict ticks are not told apart by time.)
  met[$P.per_tick]=$(all "$L" 1 'r["per_tick"] + 0 == 1 && r["others"] + 0 == 0' &&
    all "$S" 'r["what"] == "auto"' "r[\"verdict_ticks\"] + 0 == $verdict_ticks && r[\"verdict_others\"] + 0 == 0" &&
    echo yes || echo no)
  for p in kr50 kr40; do
    cell[$P.ticks.$p]="$(col "$L" ticks $p | agg 0) / $(col "$L" others $p | awk '{ s += $1 } END { print s + 0 }')"
  done
  pair per_pulse 0 transfers "$S"
  # every pulse read-write-read four times on the kick register, nothing else in between
  met[$P.per_pulse]=$(all "$S" 'r["what"] ~ /^(kr50|kr40|auto)$/' \
    "r[\"transfers\"] + 0 == 12 && r[\"signature\"] == \"$want_sig\"" && echo yes || echo no)
  pair width 3 width_ms "$S"
  met[$P.width]=$(both "$(col "$S" width_ms kr50 | within "${pulse_ms[kr50]}" 0.01)" \
    "$(col "$S" width_ms kr40 | within "${pulse_ms[kr40]}" 0.01)")
  cell[$P.auto_width.kr50]=$(col "$S" width_ms auto | agg 3)
  met[$P.auto_width]=$(col "$S" width_ms auto | within "${pulse_ms[kr50]}" 0.01)
  pair period 3 period_ms "$L"
  met[$P.period]=$(both "$(col "$L" period_ms kr50 | within "$poll_ms" 0.02)" \
    "$(col "$L" period_ms kr40 | within "$poll_ms" 0.02)")
  pair p99 3 p99_ms "$L"
  pair cpu 4 cpu_pct "$Q"
  met[$P.cpu]=$(yesno "$(col "$Q" cpu_pct kr50 | med) <= 0.1 && $(col "$Q" cpu_pct kr40 | med) <= 0.1")
  cell[$P.timer_cpu.kr50]=$(col "$Q" cpu_pct timer | agg 4) cell[$P.timer_cpu.kr40]="(same)"
  pair cpu_log 4 cpu_pct "$L"
  pair wakeups 2 wakeups_per_s "$Q"
  pair xvfb 4 xvfb_pct "$Q"
  [ "$P" = linux ] || pair wineserver 4 wineserver_pct "$Q"
  pair rss 2 rss_mib "$L"
  pair shown 1 painted_ms "$S"
  cell[$P.bare.kr50]=$(col "$S" painted_ms bare | agg 1) cell[$P.bare.kr40]="(same)"
  cell[$P.text.kr50]=$(col "$S" painted_ms text | agg 1) cell[$P.text.kr40]="(same)"
  for p in kr50 kr40; do
    cell[$P.bare_ratio.$p]=$(ratio $p bare painted_ms | agg 3)
    cell[$P.map_ratio.$p]=$(ratio $p bare mapped_ms | agg 3)
    cell[$P.text_ratio.$p]=$(ratio $p text painted_ms | agg 3)
  done
  met[$P.bare_ratio]=$(yesno "$(ratio kr50 bare painted_ms | med) <= 1.2 && $(ratio kr40 bare painted_ms | med) <= 1.2")
  pair log 1 gap_us "$S"
}
figures linux
figures win64
use_platform linux

row() {  # KEY LABEL [GOAL]
  local k=$1
  echo "| $2 | ${cell[linux.$k.kr50]:-–} | ${cell[linux.$k.kr40]:-–} | ${cell[win64.$k.kr50]:-–} | ${cell[win64.$k.kr40]:-–} | ${3:-} | ${met[linux.$k]:-} | ${met[win64.$k]:-} |"
}
ind="&nbsp;&nbsp;"
table=$work/table.md
{
  echo "| Figure | KR50 | KR40 | KR50, Windows | KR40, Windows | Goal | Met | Met, Windows |"
  echo "|---|---|---|---|---|---|---|---|"
  row auto "**1. Unattended run** (AutoRun, AutoClose), exec to exit (ms)"
  row floor "$ind floor: ${pulse_ms[kr50]} + $verdict_ticks × $poll_ms + bare window exec to shown (ms)"
  row floor_ratio "$ind ratio to the floor" "≤ 1.05"
  row per_tick "**2. Transfers per poll tick**, idle, with the log" "exactly one read"
  row ticks "$ind ticks per run / transfers other than the sense read, all runs"
  row per_pulse "$ind transfers per pulse" "4 × read-write-read"
  row width "**3. Pulse width**, raising to lowering write of the first line (ms)" "${pulse_ms[kr50]} / ${pulse_ms[kr40]} ± 1 %"
  row auto_width "$ind the unattended run's pulse (ms)" "${pulse_ms[kr50]} ± 1 %"
  row period "$ind poll period, median (ms)" "$poll_ms ± 2 %"
  row p99 "$ind poll period, 99th percentile (ms)"
  row cpu "**4. CPU over ${idle_s} s of idle polling**, board without the log (% of one core)" "≤ 0.1 %"
  row cpu_log "$ind the same with the board's transfer log (% of one core)"
  row timer_cpu "$ind bare window woken by a 200 ms timer that does nothing (% of one core)"
  row wakeups "$ind wake-ups per second, idle"
  row xvfb "$ind Xvfb CPU meanwhile (% of one core)"
  row wineserver "$ind wineserver CPU meanwhile (% of one core)"
  row rss "$ind peak resident memory (MiB)"
  row shown "$ind exec to window shown, first paint (ms)"
  row bare "$ind bare window (FLTK; Win32 under Wine), exec to first paint (ms)"
  row bare_ratio "$ind **ratio to the bare window**, first paint" "≤ 1.2"
  row map_ratio "$ind ratio to the bare window, map"
  row text "$ind bare window drawing one line of text, exec to first paint (ms)"
  row text_ratio "$ind ratio to the window with text, first paint"
  row log "Log: one transfer with its written and flushed line (µs)"
} >"$table"

cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- . ':!bench/RESULTS.md' 2>/dev/null || commit="$commit with local changes"
# the soak section, made by --soak, stays
awk '/^## Soak$/ { keep = 1 } keep' bench/RESULTS.md >"$work/soak.md" 2>/dev/null || true
unanswered=0
[ -f "$work/unanswered.txt" ] && unanswered=$(sort -u "$work/unanswered.txt" | wc -l)
{
  echo "# Benchmark results"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) cores, $cpu; load average $load_before before, $load_after after; commit $commit."
  echo "Mode: $mode ($rounds start-up rounds; $reps idle runs of ${idle_s} s per deliverable, with and without the log), made by \`bench/run.sh$([ "$mode" = quick ] && echo ' --quick')$([ "$windows" = 0 ] && echo ' --linux-only')\`."
  [ "$unanswered" -gt 0 ] && echo "$unanswered run(s) needed a second close request."
  echo
  echo "Each cell: median (min–max) over the repetitions."
  echo
  cat "$table"
  echo
  cat bench/METHOD.md
  if [ -s "$work/soak.md" ]; then echo; cat "$work/soak.md"; fi
} >bench/RESULTS.md
echo
cat "$table"
echo
echo "(written to bench/RESULTS.md)"
TILLKICK_BENCH_BUILD=$bdir bench/portd.sh  # the port helper's own row group, into the same file
# The accessibility bus beside none, into the same file: a third of the idle time a run.
TILLKICK_BENCH_BUILD=$bdir bench/atspi.sh --reps "$reps" --idle $((idle_s / 3))
