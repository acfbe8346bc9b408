# The soak mode of bench/run.sh (sourced by it, after its helpers): both deliverables poll
# for a long time in real windows, side by side on two Xvfb servers, with one click on
# "Send Signal" a minute. Each run leaves key=value records, read back by name:
#   $work/soak-PROFILE.kv   one run's figures
#   $work/soak-PROFILE.rss  the resident memory once a minute (minute=, rss_kb=)
# and the section "## Soak" of bench/RESULTS.md is replaced by the new figures.

soak_shut_ms=2000  # the drawer shuts itself this long after a kick, ready for the next one

# kv FILE KEY: the value of one key=value record
kv() { awk -v k="$2" '{ for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) { print substr($i, length(k) + 2); exit } }' "$1"; }
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' /proc/"$1"/status; }
# The soak's own clock, in ns: the wall clock of this machine has been seen to jump by
# tens of seconds within an hour, the boot clock does not.
mono_ns() { awk '{ printf "%.0f\n", $1 * 1e9 }' /proc/uptime; }
hwm_kb() { awk '$1 == "VmHWM:" { print $2 }' /proc/"$1"/status; }

# The transfer log, lines FROM+1..TO, through its reader (bench/wirelog): a pulse is its kick
# writes with the read before and the read after each (read-write-read); every other read
# of the sense register is a poll tick. Ticks lie on a grid of the poll interval (late ones
# collapse, see the FLTK backend), so the grid slots between the first and the last tick
# that got no tick are the ticks lost; those inside a pulse, whose sleep blocks the thread by
# design, are counted apart. A period "touches" a pulse when a kick write lies between its
# two ticks; the quiet periods are those that touch none.
soak_ticks() {  # LOG FROM TO PROFILE
  wirelog --profile "$4" --from "$2" --to "$3" "$1" |
    pick wire "" ticks transfers kick_writes pulses others:other_transfers lost lost_in_pulses \
      lost_outside period_ms:period_median_ms p99_ms:period_p99_ms max_ms:period_max_ms \
      quiet_ms:quiet_median_ms quiet_p99_ms span_s:board_seconds
}

soak_run() {  # PROFILE
  local p=$1 d="$work/soak-$1" pid prog win
  export DISPLAY
  DISPLAY=$(display_of "soak-$p")
  prepare "$d"
  # the whole log, however long the soak: its lines are counted from the start
  printf '[board]\nlog=wire.log\nlog_limit_kib=0\nsteer_file=DRAWER.CMD\nauto_shut_ms=%d\n' "$soak_shut_ms" >"$d/WinIo32.sys"
  launch "$d" $((soak_s + 120)) "$root/$bdir/$p/TillKick"
  pid=$launched
  wait_for "$d/ev" '$1 == "painted"' 100 || die "$p: no window"
  prog=$(field "$d/ev" start pid)
  sleep "$settle_s"
  local x c0 w0 x0 t0 l0 r0 c1 w1 x1 t1 l1 r1 hwm m due now
  x=$(cat "$work/soak-$p.pid")
  l0=$(wc -l <"$d/wire.log")
  c0=$(cpu_ns "$prog") w0=$(wakeups "$prog") x0=$(cpu_ns "$x") t0=$(mono_ns) r0=$(rss_kb "$prog")
  echo "minute=0 rss_kb=$r0" >"$work/soak-$p.rss"
  # one click half-way through each minute, the memory at each minute's end
  for m in $(seq "$soak_min"); do
    due=$((t0 / 1000000 + (m * 60 - 30) * 1000)) now=$(($(mono_ns) / 1000000))
    [ "$due" -gt "$now" ] && sleep "$(awk -v s=$((due - now)) 'BEGIN { printf "%.3f", s / 1000 }')"
    click_pulse "$d" "$p" >/dev/null
    due=$((t0 / 1000000 + m * 60 * 1000)) now=$(($(mono_ns) / 1000000))
    [ "$due" -gt "$now" ] && sleep "$(awk -v s=$((due - now)) 'BEGIN { printf "%.3f", s / 1000 }')"
    echo "minute=$m rss_kb=$(rss_kb "$prog")" >>"$work/soak-$p.rss"
  done
  c1=$(cpu_ns "$prog") w1=$(wakeups "$prog") x1=$(cpu_ns "$x") t1=$(mono_ns) r1=$(rss_kb "$prog")
  hwm=$(hwm_kb "$prog")
  l1=$(wc -l <"$d/wire.log")
  close_window "$d" "$pid"
  soak_ticks "$d/wire.log" "$l0" "$l1" "$p" >"$d/ticks.kv"
  cp "$d/wire.log" "$work/soak-$p.wire.log"
  {
    printf 'profile=%s seconds=%.1f ' "$p" "$(awk -v t=$((t1 - t0)) 'BEGIN { print t / 1e9 }')"
    printf 'rss_start_kb=%s rss_minute1_kb=%s rss_end_kb=%s rss_peak_kb=%s ' "$r0" \
      "$(kv <(awk '/^minute=1 /' "$work/soak-$p.rss") rss_kb)" "$r1" "$hwm"
    printf 'rss_min_kb=%s rss_max_kb=%s ' \
      "$(awk -F'rss_kb=' '{ print $2 }' "$work/soak-$p.rss" | sort -n | head -n 1)" \
      "$(awk -F'rss_kb=' '{ print $2 }' "$work/soak-$p.rss" | sort -n | tail -n 1)"
    awk -v c=$((c1 - c0)) -v w=$((w1 - w0)) -v x=$((x1 - x0)) -v t=$((t1 - t0)) 'BEGIN {
      printf "cpu_pct=%.4f wakeups_per_s=%.2f xvfb_cpu_pct=%.4f ", 100 * c / t, w / (t / 1e9), 100 * x / t }'
    printf 'exit_status=%s ' "$(field "$d/ev" exit status)"
    cat "$d/ticks.kv"
  } >"$work/soak-$p.kv"
}

soak() {
  local p load_before load_after
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  start_xvfb soak-kr50
  start_xvfb soak-kr40
  echo "== soak: $soak_min minutes of polling per deliverable, both at once, one click a minute (ends $(date -u -d "+$((soak_s + 10)) seconds" '+%H:%M UTC'))"
  soak_run kr50 &
  bg_pids+=($!)
  soak_run kr40 &
  bg_pids+=($!)
  for p in "${bg_pids[@]}"; do wait "$p" || die "soak runs failed"; done
  bg_pids=()
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  rm -rf "$bdir/soak-raw"
  mkdir -p "$bdir/soak-raw"
  cp "$work"/soak-*.kv "$work"/soak-*.rss "$work"/soak-*.wire.log "$bdir/soak-raw/"

  local A=$work/soak-kr50.kv B=$work/soak-kr40.kv
  row() {  # LABEL KEY [GOAL MET]
    echo "| $1 | $(kv "$A" "$2") | $(kv "$B" "$2") | ${3:-} | ${4:-} |"
  }
  # no growth: the end at most what the first minute, with its first pulse, left
  grows() { awk -v a="$(kv "$1" rss_minute1_kb)" -v b="$(kv "$1" rss_end_kb)" 'BEGIN { exit !(b > a) }'; }
  local mem_met=yes lost_met=yes
  for f in "$A" "$B"; do
    grows "$f" && mem_met=no
    [ "$(kv "$f" lost_outside)" = 0 ] || lost_met=no
    [ "$(kv "$f" exit_status)" = 0 ] || die "soak: $(kv "$f" profile) ended with status $(kv "$f" exit_status)"
    [ "$(kv "$f" pulses)" = "$soak_min" ] || die "soak: $(kv "$f" profile): $(kv "$f" pulses) pulses in the log, not $soak_min"
  done
  local section=$work/soak.md commit
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  git diff --quiet HEAD -- . ':!bench/RESULTS.md' 2>/dev/null || commit="$commit with local changes"
  {
    echo "## Soak"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores; load average $load_before before, $load_after after; commit $commit."
    echo "Mode: soak, $soak_min minutes per deliverable, both at once, made by \`bench/run.sh --soak$([ "$soak_min" != 60 ] && echo " --minutes $soak_min")\`."
    echo
    echo "| Figure | KR50 | KR40 | Goal | Met |"
    echo "|---|---|---|---|---|"
    row "Length of the soak (s)" seconds
    row "&nbsp;&nbsp; on the board's clock, first to last transfer (s)" board_seconds
    row "Pulses (clicks on \"Send Signal\", one a minute), each 4 kick writes" pulses
    row "Poll ticks" ticks
    row "Transfers other than poll reads and pulses" other_transfers "0" \
      "$([ "$(kv "$A" other_transfers)" = 0 ] && [ "$(kv "$B" other_transfers)" = 0 ] && echo yes || echo no)"
    row "**Resident memory** at the start (KiB)" rss_start_kb
    row "&nbsp;&nbsp; after the first minute, with its pulse (KiB)" rss_minute1_kb
    row "&nbsp;&nbsp; at the end (KiB)" rss_end_kb "no growth after the first minute" "$mem_met"
    row "&nbsp;&nbsp; lowest of the minute samples (KiB)" rss_min_kb
    row "&nbsp;&nbsp; highest of the minute samples (KiB)" rss_max_kb
    row "&nbsp;&nbsp; peak (VmHWM, KiB)" rss_peak_kb
    row "**Tick period**, median over the soak (ms)" period_median_ms
    row "&nbsp;&nbsp; 99th percentile (ms)" period_p99_ms
    row "&nbsp;&nbsp; longest (ms)" period_max_ms
    row "&nbsp;&nbsp; median, periods without a pulse (ms)" quiet_median_ms
    row "&nbsp;&nbsp; 99th percentile, periods without a pulse (ms)" quiet_p99_ms
    row "**CPU** over the soak, board with its log (% of one core)" cpu_pct
    row "&nbsp;&nbsp; wake-ups per second" wakeups_per_s
    row "&nbsp;&nbsp; Xvfb CPU meanwhile (% of one core)" xvfb_cpu_pct
    row "**Ticks lost**, outside the pulses" lost_outside 0 "$lost_met"
    row "&nbsp;&nbsp; inside the pulses (the pulse's sleep blocks the thread)" lost_in_pulses
    echo
    echo "How: a Release build, each deliverable in a fresh directory on an Xvfb server of its own, the"
    echo "simulated board with its transfer log and \`auto_shut_ms=$soak_shut_ms\` (the drawer shuts"
    echo "itself, so every click finds it closed). The soak starts $settle_s s after the first paint;"
    echo "\`xdotool\` clicks \"Send Signal\" half-way through each minute. Memory: \`VmRSS\` of the"
    echo "program at the start, at the end of every minute and at the end. Ticks: every read of the"
    echo "sense register that is not part of a pulse's read-write-read; the period is the time"
    echo "between two of them on the board's clock (median, 99th percentile by nearest rank); a"
    echo "period with a kick write inside touches a pulse. Ticks lost: grid slots of $poll_ms ms"
    echo "between the first and the last tick that got no tick; a slot inside a pulse's sleep is"
    echo "collapsed into the late tick after it, by design, and counted apart. CPU: on-CPU"
    echo "time of all the program's threads over the soak's wall time (\`/proc/PID/task/*/schedstat\`),"
    echo "including the board's log writes. Lengths and CPU shares on the boot clock (\`/proc/uptime\`)."
    echo "The records, with both transfer logs, are in \`$bdir/soak-raw/\`."
  } >"$section"
  # Keeps the rest of RESULTS.md (the main table) and replaces its soak section.
  local results=bench/RESULTS.md
  [ -f "$results" ] || echo "# Benchmark results" >"$results"
  awk '/^## Soak$/ { exit } { print }' "$results" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >"$work/results.head"
  { cat "$work/results.head"; echo; cat "$section"; } >"$results"
  echo
  cat "$section"
  echo
  echo "(written to bench/RESULTS.md)"
}
