#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each of them, from the
# seeds in tests/fuzz/corpus/, for a given time or number of executions.
#   tests/fuzz/run.sh [SECONDS]                  each target for SECONDS (default 30)
#   tests/fuzz/run.sh --runs N [--record FILE] [--from-logs]   each target for N executions
#   ... --only TARGET[,TARGET]                 only these (config, board_file, portd_request)
# --record writes the figures (executions, coverage, crashes) as a table to FILE, keeping
# the rows of targets not run this time; --from-logs only reads them again from the logs
# of an earlier run of the same mode.
# Ends with status 1 when a target found a crash or an oracle failed; the input that did
# it is left in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

usage() { echo "usage: tests/fuzz/run.sh [SECONDS] | --runs N [--record FILE] [--from-logs] [--only T,...]"; }
seconds=30 runs="" record="" from_logs=0 only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=${2:-}; shift ;;
    --record) record=${2:-}; shift ;;
    --from-logs) from_logs=1 ;;
    --only) only=${2:-}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) seconds=$1 ;;
  esac
  shift
done
[[ "$seconds" =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }
[ -z "$runs" ] || [[ "$runs" =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }
[ -z "$record" ] || [ -n "$runs" ] || { echo "--record needs --runs" >&2; exit 2; }

build=$root/build-fuzz
if [ "$from_logs" = 0 ]; then
  scripts/deps.sh window tests
  CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTILLKICK_FUZZ=ON -DTILLKICK_GUI=OFF -DTILLKICK_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)"
fi

# CONFIG.INI goes to a scratch file per input: tmpfs when there is one. ASan's fill of new
# blocks and its big quarantine cost more than the targets themselves.
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
export ASAN_OPTIONS=max_malloc_fill_size=0:quarantine_size_mb=16:malloc_context_size=4:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A CONFIG.INI value over 2047 bytes needs an input longer than that.
declare -A max_len=([config]=8192 [board_file]=4096 [portd_request]=4096)

mkdir -p "$build/artifacts"
# Logs and figures by mode, so that a short run leaves a long one that is still going alone.
logs=$build/logs/${runs:+runs-$runs}
[ -n "$runs" ] || logs=$build/logs/seconds-$seconds
mkdir -p "$logs"

# figures TARGET: key=value records of one run, from its log (and its exit status, when
# known) to $logs/TARGET.kv. libFuzzer stops at the first finding; one that was asked to
# stop (SIGINT, status 72) found nothing.
figures() {
  local target=$1 log=$logs/$1.log rc
  rc=$(cat "$logs/$1.rc" 2>/dev/null || echo "")
  awk -v t="$target" -v rc="$rc" '
    /INFO: Loaded 1 modules/ { for (i = 1; i <= NF; i++) if ($i ~ /^\(/) total = substr($i, 2) }
    /^#[0-9]+/ { for (i = 1; i <= NF; i++) { if ($i == "cov:") cov = $(i + 1); if ($i == "ft:") ft = $(i + 1); if ($i == "corp:") corp = $(i + 1) } }
    /^stat::number_of_executed_units:/ { runs = $2 }
    /^stat::average_exec_per_sec:/ { rate = $2 }
    /^stat::peak_rss_mb:/ { rss = $2 }
    /^Done [0-9]+ runs in/ { secs = $(NF - 1) }
    /run interrupted/ { interrupted = 1 }
    /^==[0-9]+== ERROR|deadly signal|^SUMMARY: |Test unit written to|_fuzz: / { found = 1 }
    END {
      if (rc == "") rc = found ? 1 : 0
      if (rc == 72 && interrupted && !found) rc = 0
      printf "target=%s runs=%s seconds=%s exec_per_s=%s cov=%s counters=%s ft=%s corpus=%s peak_rss_mb=%s interrupted=%d crashes=%d status=%d\n",
        t, runs, secs, rate, cov, total, ft, corp, rss, interrupted, (found || rc != 0), rc
    }' "$log" >"$logs/$target.kv"
}

# fuzz TARGET: one run, its log and exit status in $logs
fuzz() {
  local target=$1 corpus=$build/corpus/$1 rc=0
  local limit=(-max_total_time="$seconds")
  [ -n "$runs" ] && limit=(-runs="$runs")
  mkdir -p "$corpus"
  "$build/tests/fuzz/${target}_fuzz" "${limit[@]}" -max_len="${max_len[$target]}" \
    -dict="tests/fuzz/$target.dict" -print_final_stats=1 -reload=0 \
    -artifact_prefix="$build/artifacts/$target-" "$corpus" "tests/fuzz/corpus/$target" \
    >"$logs/$target.log" 2>&1 || rc=$?
  echo "$rc" >"$logs/$target.rc"
}

# Side by side: each target is one process on one core.
all_targets=(config board_file portd_request) pids=() records=()
targets=("${all_targets[@]}")
[ -z "$only" ] || IFS=, read -r -a targets <<<"$only"
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "no target $t" >&2; exit 2; }
done
if [ "$from_logs" = 0 ]; then
  what="$seconds s"
  [ -n "$runs" ] && what="$runs executions"
  echo "== fuzzing ${targets[*]}, each for $what"
  # the code the run is made of, for the record
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  git diff --quiet HEAD -- . 2>/dev/null || commit="$commit with local changes"
  echo "$commit" >"$logs/commit"
  for target in "${targets[@]}"; do
    fuzz "$target" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
fi
kv() { awk -v k="$2" '{ for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) { print substr($i, length(k) + 2); exit } }' "$1"; }
status=0
for target in "${targets[@]}"; do
  figures "$target"
  f=$logs/$target.kv
  records+=("$f")
  cat "$f"
  if [ "$(kv "$f" crashes)" != 0 ]; then
    status=1
    echo "FAIL [$target]: exit status $(kv "$f" status); the input is in $build/artifacts/" >&2
    grep -E 'ERROR|_fuzz:|SUMMARY' "$logs/$target.log" | head -n 10 >&2 || true
  fi
done

if [ -n "$record" ]; then
  commit=$(cat "$logs/commit" 2>/dev/null || echo unknown)
  ended=$(date -u -r "$(ls -t "$logs"/*.log | head -n 1)" '+%Y-%m-%d %H:%M UTC')
  # row TARGET: this run's row, or the one the file had when the target was not run now
  row() {
    local f=$logs/$1.kv
    if [[ " ${targets[*]} " == *" $1 "* ]]; then
      echo "| \`$(kv "$f" target)_fuzz\` | $ended, $(nproc) cores, commit $commit | $(kv "$f" runs) | $(kv "$f" seconds) | $(kv "$f" exec_per_s) | $(kv "$f" cov) of $(kv "$f" counters) | $(kv "$f" ft) | $(kv "$f" corpus) | $(kv "$f" peak_rss_mb) | $(kv "$f" crashes)$([ "$(kv "$f" interrupted)" = 1 ] && echo ', stopped by hand') |"
    else
      grep -F "| \`$1_fuzz\` |" "$record" 2>/dev/null | head -n 1 || true
    fi
  }
  rows=()
  for t in "${all_targets[@]}"; do rows+=("$(row "$t")"); done
  {
    echo "# Fuzzing results"
    echo
    echo "$(clang++-14 --version | head -n 1). Made by \`tests/fuzz/run.sh --runs N --record $record\`"
    echo "(\`--only TARGET\` for one target; the other rows stay), from the seeds in \`tests/fuzz/corpus/\`"
    echo "plus what earlier runs had added to \`build-fuzz/corpus/\`."
    echo
    echo "| Target | Run ended | Executions | Time (s) | Executions/s | Coverage (edges of the instrumented code) | Features | Corpus | Peak memory (MiB) | Crashes |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
    for r in "${rows[@]}"; do [ -n "$r" ] && echo "$r"; done
    echo
    echo "The targets run side by side, one process each. All are built with \`-fsanitize=fuzzer,address,undefined\`; every library they"
    echo "reach is instrumented. Coverage is libFuzzer's count of the edges reached, out of all the"
    echo "instrumented edges of the program (most of which, the window and the drawer logic, no"
    echo "input can reach). A crash is any sanitizer report, timeout or failed oracle check; the"
    echo "run stops at the first. The oracles:"
    echo
    echo "- \`config_fuzz\`: the bytes as CONFIG.INI, read by the KR50 configuration stage"
    echo "  (\`LoadConfig\` in a scratch current directory, on one window whose fields are reset to"
    echo "  telltale values before each input, so that a field left alone shows). All nine must"
    echo "  equal an independent reading of the file's rules: UTF-8 byte-order mark skipped only as"
    echo "  the first three bytes, CR LF or LF, \`;\` comment lines, keys before any section ignored,"
    echo "  section and key names in any ASCII letter case, the first matching line wins, blanks"
    echo "  trimmed and one enclosing pair of quotes removed before the 2047-byte cut, the decimal"
    echo "  and hexadecimal integer rules judged on digit strings (range, sign, prefixes, the"
    echo "  32-bit pattern), 0 otherwise; the pins always 36, 37, 1; no text over 2047 bytes."
    echo "- \`board_file_fuzz\`: the bytes as the simulated board's file. Every field of the parsed"
    echo "  description must equal an independent reading of the README's rules (\`[board]\` in any"
    echo "  case, \`;\`/\`#\` comments at a line's start or after a blank, decimal or 0x numbers of"
    echo "  32 bits, the six boolean words, pin lists of 0..67 editing the final register words, a"
    echo "  later valid line overriding an earlier one, an invalid value changing nothing); then a"
    echo "  board built from it must behave as the table says: \`init_fails\`, the bridge's registers"
    echo "  0x00/0x48/0x4C or all ones for \`empty_slot\`, \`reads_store_nothing\` storing nothing,"
    echo "  the sense pin at power-on (\`start_open\`), a kick opening the drawer unless \`jammed\`,"
    echo "  \`auto_shut_ms\` shutting it, and \`shutdown_throws\`."
    echo "- \`portd_request_fuzz\`: the bytes as a bridge (vendor word, GPIOBASE), an on-time and a run"
    echo "  of packets, clock steps and clients going away, fed to the port service's session on a"
    echo "  board of its own. Against an independent reading of the README's rules: a packet is"
    echo "  malformed (wrong length, unknown kind, bad size, value wider than its size, out of order,"
    echo "  too many ranges) exactly when the session closes the connection; nothing reaches"
    echo "  0xCF8-0xCFF (configuration reads come from the bridge's file); an answered transfer is"
    echo "  exactly the one asked for and allowed by the rules, the kick-bit mask, the coil's budget"
    echo "  and the allow list, judged against what the client last read of the register, a refused"
    echo "  one writes nothing but the kick bits it lowers; a bit is recorded as held before it rises;"
    echo "  the coil (any kick bit held) is one load whose budget fills while it is up and drains"
    echo "  while it rests: it rises from rest only with at most 20 ms of it spent, the session's own"
    echo "  writes are read-modify-writes that lower every kick bit of a register that holds one and"
    echo "  only once the budget is spent; after every clock step the coil is not up with its budget"
    echo "  spent, and after each client nothing it raised is up."
  } >"$record.new"
  mv "$record.new" "$record"
  echo "(written to $record)"
fi
exit $status
