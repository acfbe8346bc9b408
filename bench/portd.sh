#!/usr/bin/env bash
# The real-port library through the port service, measured on the host with the service's
# in-memory port space (tillkick-portd-mem: no port of this machine is touched): the round
# trip of one transfer beside a bare SOCK_SEQPACKET round trip, and the KR50 program's
# unattended pulse and poll ticks as the service's port space logs them. Writes key=value records to $bdir/portd-raw/ and its own
# section of bench/RESULTS.md (before the soak section). Nothing here is a test.
#   bench/portd.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bdir=$root/${TILLKICK_BENCH_BUILD:-build-bench}-portd
runs=5 reads=20000
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=${2:-}; shift ;;
    *) echo "usage: bench/portd.sh [--runs N]" >&2; exit 2 ;;
  esac
  shift
done
[[ "$runs" =~ ^[0-9]+$ ]] && [ "$runs" -ge 1 ] || { echo "--runs: a number" >&2; exit 2; }

scripts/deps.sh
echo "== build (Release, $bdir/)"
cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILLKICK_TESTS=OFF >/dev/null
cmake --build "$bdir" --target WinIo32_ports tillkick-portd-mem tillkick_kr50
cmake -S bench -B "$bdir/tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$bdir/tools" --target portd_bench
tool=$bdir/tools/portd_bench lib=$bdir/drivers/ports/WinIo32.dll
service=$bdir/tests/portd/tillkick-portd-mem
raw=$bdir/portd-raw
rm -rf "$raw" && mkdir -p "$raw"
work=$(mktemp -d /tmp/tillkick-portd-bench-XXXXXX)
xvfb="" portd=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  [ -n "$portd" ] && kill "$portd" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# serve DIR: the service on DIR's port space, until the next serve or the end
serve() {
  [ -n "$portd" ] && { kill "$portd"; wait "$portd" 2>/dev/null || true; }
  local who=()
  [ "$(id -u)" = 0 ] && who=(--user nobody --group root)
  # KR50's kick pins, as tillkick-real-board enable kr50 writes them
  printf 'kick_pins=36,37\n' >"$1/portd.conf" && chmod 644 "$1/portd.conf"
  "$service" --listen "$1/portd.sock" --state "$1/state" --port-space "$1/portspace.mem" \
    --sysfs "$1/sysfs" --settings "$1/portd.conf" "${who[@]}" 2>"$1/service.err" &
  portd=$!
  for _ in $(seq 200); do grep -q serving "$1/service.err" 2>/dev/null && break; sleep 0.01; done
  grep -q serving "$1/service.err" || { cat "$1/service.err" >&2; exit 1; }
  export TILLKICK_PORTD_SOCKET=$1/portd.sock
}
kv() { awk -v k="$2" '{ for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' "$1"; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== round trip, $runs x $reads reads"
for r in $(seq "$runs"); do
  mkdir -p "$work/rt$r" && (cd "$work/rt$r" && "$tool" board)
  serve "$work/rt$r"
  (cd "$work/rt$r" && "$tool" roundtrip "$lib" "$reads") >"$raw/roundtrip-$r.kv"
  cat "$raw/roundtrip-$r.kv"
done

echo "== the KR50 program, AutoRun and AutoClose, $runs runs"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -n 1 "$work/display")
for r in $(seq "$runs"); do
  d=$work/run$r
  mkdir -p "$d"
  cp "$lib" "$d/WinIo32.dll"
  : >"$d/WinIo32.sys"
  printf '[CONFIG]\nAutoRun=1\nAutoClose=1\n' >"$d/CONFIG.INI"
  (cd "$d" && "$tool" board)
  serve "$d"
  (cd "$d" && timeout 30 "$bdir/kr50/TillKick" 2>"$d/err.log" && "$tool" wire) >"$raw/pulse-$r.kv" ||
    { cat "$d/err.log" >&2; echo "bench: run $r failed" >&2; exit 1; }
  cat "$raw/pulse-$r.kv"
done

# med FIELD PREFIX: median (min–max) over the records
med() {
  cat "$raw"/"$2"-*.kv | awk -v k="$1" '{ for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' |
    sort -g | awk '{ v[NR] = $1 } END { printf "%s (%s–%s)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
all_equal() { [ "$(cat "$raw"/"$2"-*.kv | awk -v k="$1" '{ for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' | sort -u)" = "$3" ]; }
width=$(med pulse_width_ms pulse)
width_med=${width%% *}
met_width=$(awk -v w="$width_med" 'BEGIN { print (w >= 297 && w <= 303) ? "yes" : "no" }')
per_tick=no
# every tick one read of the sense register, nothing else
if [ "$(cat "$raw"/pulse-*.kv | awk '{ t = 0; o = 0; n = 0; for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "ticks") n = kv[2]; if (kv[1] == "tick_transfers") t = kv[2]; if (kv[1] == "other_transfers") o = kv[2] } if (n == 0 || t != n || o != 0) bad = 1 } END { print bad ? "no" : "yes" }')" = yes ]; then per_tick=yes; fi

pulse_ok=no
all_equal pulse_transfers pulse 16 && all_equal pulse_interleaved pulse 0 && pulse_ok=yes
ratio=$(med ratio roundtrip)
ratio_med=${ratio%% *}
met_ratio=$(awk -v r="$ratio_med" 'BEGIN { print (r <= 1.2) ? "yes" : "no" }')
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- . ':!bench/RESULTS.md' 2>/dev/null || commit="$commit with local changes"
section=$work/section.md
{
  echo "## Through the port service"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores; load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after; commit $commit; made by \`bench/portd.sh\`. Measured on this"
  echo "host with the service built on its in-memory port space (\`tillkick-portd-mem\`), a Release build."
  echo
  echo "| Figure | KR50 | Goal | Met |"
  echo "|---|---|---|---|"
  echo "| Round trip of one transfer (\`GetPortVal\` through the service), median (µs) | $(med roundtrip_median_us roundtrip) |  |  |"
  echo "| &nbsp;&nbsp; 99th percentile (µs) | $(med roundtrip_p99_us roundtrip) |  |  |"
  echo "| Bare \`SOCK_SEQPACKET\` round trip in the same run, median (µs) | $(med bare_median_us roundtrip) |  |  |"
  echo "| &nbsp;&nbsp; 99th percentile (µs) | $(med bare_p99_us roundtrip) |  |  |"
  echo "| Through the service / bare, medians | $ratio | ≤ 1.2 | $met_ratio |"
  echo "| Pulse width through the service, raising to lowering write of pin 36 (ms) | $width | 300 ± 1 % | $met_width |"
  echo "| Transfers per poll tick after the pulse | $(med tick_transfers pulse) in $(med ticks pulse) ticks, $(med other_transfers pulse) others | exactly one read | $per_tick |"
  echo "| Transfers of the pulse on GP_LVL2 (0x4B8), on the port space / others between them | $(med pulse_transfers pulse) / $(med pulse_interleaved pulse) | 16 / 0 | $pulse_ok |"
  echo
  echo "How: each round trip figure is over $reads reads of the sense register through the library"
  echo "(after 1000 unmeasured), and as many bare round trips (8 bytes there and back to a process"
  echo "that echoes them over a socketpair), in alternating blocks of a tenth so that both see the"
  echo "same load; one record per repetition; cells are median (min–max) over $runs repetitions."
  echo "The pulse: the KR50 program with \`AutoRun=1\`, \`AutoClose=1\` on a healthy board in the"
  echo "port space, under Xvfb, $runs runs; times are the service's own (CLOCK_MONOTONIC) in the"
  echo "port space's log. A tick is a group of transfers less than 50 ms apart after the pulse's"
  echo "last transfer; each must be one read of GP_LVL (0x48C), and the four verdict ticks before"
  echo "AutoClose are counted. The pulse's transfers must be the program's twelve (read-write-read"
  echo "four times) and the service's own read before each of the four writes, which checks that"
  echo "only kick bits change, and nothing else. The 99th percentiles move with what else runs on"
  echo "this shared machine (the load average is above)."
} >"$section"
# Before the soak section, which bench/run.sh keeps and bench/soak.sh replaces.
results=bench/RESULTS.md
[ -f "$results" ] || : >"$results"
awk -v sec="$section" '
  BEGIN { while ((getline l < sec) > 0) s = s l "\n" }
  /^## Through the port (helper|service)$/ { skip = 1; next }
  skip && /^## / { skip = 0 }
  skip { next }
  /^## Soak$/ && !done { printf "%s\n", s; done = 1 }
  { print }
  END { if (!done) printf "\n%s", s }' "$results" >"$work/results.md"
mv "$work/results.md" "$results"
cat "$section"
echo "(written to $results)"
