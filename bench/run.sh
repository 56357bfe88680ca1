#!/usr/bin/env bash
# Times twinsweep against one set-based DELETE in the sqlite3 shell on the
# same generated main databases, checks that both leave the same rows, and
# prints a Markdown table. With --colleague, also measures how long a
# colleague's writes wait while twinsweep runs. See bench/README.md.
#
#   bash bench/run.sh [--rows "10000 100000 1000000"] [--repeats "0 30 90"]
#                     [--runs K] [--binary PATH] [--check-only] [--index]
#                     [--colleague] [--colleague-binary PATH] [--layout spread|random]
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$bench_dir/.." && pwd)

rows_list="10000 100000 1000000"
repeats_list="0 30 90"
runs=3
binary=""
check_only=0
colleague=0
colleague_binary=""

index=0
layout=spread

usage() {
  sed -n '7,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --rows) [ $# -ge 2 ] || usage; rows_list=$2; shift 2 ;;
    --repeats) [ $# -ge 2 ] || usage; repeats_list=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --binary) [ $# -ge 2 ] || usage; binary=$2; shift 2 ;;
    --check-only) check_only=1; shift ;;
    --index) index=1; shift ;;
    --layout) [ $# -ge 2 ] || usage; layout=$2; shift 2 ;;
    --colleague) colleague=1; shift ;;
    --colleague-binary) [ $# -ge 2 ] || usage; colleague=1; colleague_binary=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "$0: unknown option '$1'" >&2; usage ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "$0: --runs takes a whole number of at least 1, not '$runs'" >&2; exit 2; }
for r in $rows_list; do
  [[ $r =~ ^[1-9][0-9]*$ ]] || { echo "$0: --rows takes whole numbers of at least 1, not '$r'" >&2; exit 2; }
done
for p in $repeats_list; do
  [[ $p =~ ^[0-9]+$ ]] && [ "$p" -le 99 ] || { echo "$0: --repeats takes percentages from 0 to 99, not '$p'" >&2; exit 2; }
done
[ "$layout" = spread ] || [ "$layout" = random ] ||
  { echo "$0: --layout takes spread or random, not '$layout'" >&2; exit 2; }
[ -n "$rows_list" ] && [ -n "$repeats_list" ] || { echo "$0: nothing to run" >&2; exit 2; }
[ "$check_only" -eq 0 ] || runs=1

command -v sqlite3 >/dev/null || { echo "$0: sqlite3 is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
timer=/usr/bin/time
if [ ! -x "$timer" ]; then
  if [ "$check_only" -eq 1 ]; then
    timer=""  # checking needs no clock
  else
    echo "$0: $timer is missing: install the Debian package 'time' (bash scripts/install-deps.sh)" >&2
    exit 1
  fi
fi

source "$bench_dir/common.sh"
find_program
[ "$colleague" -eq 0 ] || find_colleague

make_workspace twinsweep-bench

# Every run uses one copy of the program taken now, so that a rebuild while
# the benchmark runs cannot mix two versions in one table.
cp "$binary" "$work/twinsweep"
program=$work/twinsweep
if [ "$colleague" -eq 1 ]; then
  cp "$colleague_binary" "$work/twinsweep-colleague"
  colleague_program=$work/twinsweep-colleague
fi

# The timed runs reuse generated databases from bench/data; a check makes its
# own in the temporary folder, so that it needs nothing from earlier runs and
# writes nothing outside it.
if [ "$check_only" -eq 1 ]; then
  data_dir=$work/data
else
  data_dir=$bench_dir/data
fi
mkdir -p "$data_dir"


# The generated database for ROWS and PERCENT, made when missing or older than
# the generator.
# With --index, the table has an index on its three key columns, as a shop's
# database may have for the suite's lookups.
database_for() {
  local named=rPaper2Press-${1}rows-${2}pct
  [ "$layout" = spread ] || named+=-$layout
  local file=$data_dir/$named.MDB
  if [ ! -s "$file" ] || [ "$bench_dir/generate.sh" -nt "$file" ]; then
    bash "$bench_dir/generate.sh" "$1" "$2" "$file" "$layout"
  fi
  if [ "$index" -eq 1 ]; then
    local indexed=$data_dir/$named-index.MDB
    if [ ! -s "$indexed" ] || [ "$file" -nt "$indexed" ]; then
      cp "$file" "$indexed.tmp"
      sql "$indexed.tmp" "CREATE INDEX byPressPaperSize ON rPaper2Press (PressName, PaperName, PaperSize)" >&2
      mv "$indexed.tmp" "$indexed"
    fi
    file=$indexed
  fi
  echo "$file"
}

# Seconds from time -v's "Elapsed (wall clock) time (h:mm:ss or m:ss): ...".
elapsed_seconds() {
  sed -n 's/^[[:space:]]*Elapsed (wall clock) time[^:]*: *//p' "$1" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f\n", s }'
}
# Megabytes from time -v's "Maximum resident set size (kbytes): ...".
peak_megabytes() {
  sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): *//p' "$1" | awk '{ printf "%.1f\n", $1 / 1024 }'
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { tr ' ' '\n' | grep . | sort -g | tail -n 1; }
# What a database's table holds, as one hash.

timed() {  # timed TIME_FILE COMMAND...: runs COMMAND under time -v when there is a timer
  local out=$1; shift
  if [ -n "$timer" ]; then "$timer" -v -o "$out" "$@"; else "$@"; fi
}

# Each side gets its own fresh copy of the database in its own folder.
run_twinsweep() {  # run_twinsweep SOURCE DIR: leaves DIR/data/CVNdata.MDB, DIR/time, DIR/stderr
  local dir=$2
  mkdir -p "$dir/data" "$dir/config/Corvane"
  cp "$1" "$dir/data/CVNdata.MDB"
  printf '[Data]\nPath=%s\n' "$dir/data" > "$dir/config/Corvane/settings.ini"
  local status=0
  # The restore file is part of the cost; it goes in the run's own folder.
  XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state DISPLAY='' WAYLAND_DISPLAY='' \
    timed "$dir/time" "$program" </dev/null >/dev/null 2>"$dir/stderr" || status=$?
  return "$status"
}
run_sql() {  # run_sql SOURCE DIR: leaves DIR/data/CVNdata.MDB, DIR/time, DIR/stderr
  local dir=$2
  mkdir -p "$dir/data"
  cp "$1" "$dir/data/CVNdata.MDB"
  timed "$dir/time" sqlite3 -batch -bail -init /dev/null "$dir/data/CVNdata.MDB" \
    "DELETE FROM rPaper2Press WHERE rowid NOT IN (SELECT min(rowid) FROM rPaper2Press GROUP BY PressName, PaperName, PaperSize);" \
    </dev/null >/dev/null 2>"$dir/stderr"
}

# The colleague's summary line as "writes longest p99 failed reads longest_read failed_reads".
colleague_figures() {
  sed -n 's/^colleague: \([0-9]*\) writes, longest wait \([0-9.]*\) ms, 99th percentile \([0-9.]*\) ms, failed \([0-9]*\); \([0-9]*\) reads, longest \([0-9.]*\) ms, failed \([0-9]*\)$/\1 \2 \3 \4 \5 \6 \7/p' "$1" | tail -n 1
}
colleague_rows() { sql "$1" "SELECT count(*) FROM rPaper2Press WHERE PressName = 'Colleague'"; }

# The run beside a colleague: twinsweep on a fresh copy, and the colleague
# started right after it on the same file, writing until twinsweep has ended.
# Returns twinsweep's status and sets colleague_status.
run_with_colleague() {  # run_with_colleague SOURCE DIR: leaves DIR/data/CVNdata.MDB, DIR/wall, DIR/stderr, DIR/colleague, DIR/colleague.stderr
  local dir=$2
  mkdir -p "$dir/data" "$dir/config/Corvane"
  cp "$1" "$dir/data/CVNdata.MDB"
  printf '[Data]\nPath=%s\n' "$dir/data" > "$dir/config/Corvane/settings.ini"
  local start=$EPOCHREALTIME
  XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state DISPLAY='' WAYLAND_DISPLAY='' "$program" </dev/null >/dev/null 2>"$dir/stderr" &
  local sweep=$!
  background=$sweep
  "$colleague_program" "$dir/data/CVNdata.MDB" "$sweep" >"$dir/colleague" 2>"$dir/colleague.stderr" &
  local mate=$!
  background+=" $mate"
  # Wait for twinsweep first: the colleague stops once it has gone.
  local status=0
  wait "$sweep" || status=$?
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f\n", b - a }' > "$dir/wall"
  colleague_status=0
  wait "$mate" || colleague_status=$?
  background=""
  return "$status"
}
# The colleague alone on a fresh copy for SECONDS, for how long its writes take
# when nobody else uses the database.
run_colleague_alone() {  # run_colleague_alone SOURCE DIR SECONDS: leaves DIR/CVNdata.MDB, DIR/colleague, DIR/colleague.stderr
  local dir=$2
  mkdir -p "$dir"
  cp "$1" "$dir/CVNdata.MDB"
  sleep "$3" &
  local timer_pid=$!
  background=$timer_pid
  local status=0
  "$colleague_program" "$dir/CVNdata.MDB" "$timer_pid" >"$dir/colleague" 2>"$dir/colleague.stderr" || status=$?
  wait "$timer_pid" || true
  background=""
  return "$status"
}

fail() {
  echo "FAILED [$config]: $1" >&2
  if [ -n "${2:-}" ] && [ -s "$2" ]; then sed 's/^/    /' "$2" | tail -n 40 >&2; fi
  exit 1
}

table=""
colleague_table=""
turn=0
for rows in $rows_list; do
  for percent in $repeats_list; do
    config="$rows rows, $percent% repeats"
    # The repeats' column names a layout other than the default.
    shown=$percent
    [ "$layout" = spread ] || shown="$percent $layout"
    [ "$index" -eq 0 ] || config+=", indexed"
    source=$(database_for "$rows" "$percent") || fail "cannot generate the database"
    t_walls="" s_walls="" t_peaks="" s_peaks=""
    for (( run = 1; run <= runs; run++ )); do
      ts=$work/run/twinsweep sq=$work/run/sql
      rm -rf "$work/run"
      # Which side goes first alternates from one run to the next.
      if (( turn++ % 2 == 0 )); then order="twinsweep sql"; else order="sql twinsweep"; fi
      echo "[$config] run $run/$runs ($order)" >&2
      for side in $order; do
        if [ "$side" = twinsweep ]; then
          status=0
          run_twinsweep "$source" "$ts" || status=$?
          [ "$status" -eq 0 ] || fail "twinsweep exited with status $status, not 0" "$ts/stderr"
        else
          run_sql "$source" "$sq" || fail "the sqlite3 shell's DELETE failed" "$sq/stderr"
        fi
      done
      t_hash=$(rows_hash "$ts/data/CVNdata.MDB")
      s_hash=$(rows_hash "$sq/data/CVNdata.MDB")
      if [ "$t_hash" != "$s_hash" ]; then
        t_count=$(sql "$ts/data/CVNdata.MDB" "SELECT count(*) FROM rPaper2Press")
        s_count=$(sql "$sq/data/CVNdata.MDB" "SELECT count(*) FROM rPaper2Press")
        fail "twinsweep left $t_count rows, the set-based DELETE $s_count, and they are not the same rows"
      fi
      if [ "$check_only" -eq 0 ]; then
        t_walls+=" $(elapsed_seconds "$ts/time")" s_walls+=" $(elapsed_seconds "$sq/time")"
        t_peaks+=" $(peak_megabytes "$ts/time")" s_peaks+=" $(peak_megabytes "$sq/time")"
      fi
    done
    rm -rf "$work/run"
    echo "[$config] same rows left" >&2
    if [ "$colleague" -eq 1 ]; then
      echo "[$config] run beside a colleague" >&2
      cw=$work/run/colleague
      status=0
      run_with_colleague "$source" "$cw" || status=$?
      [ "$colleague_status" -eq 0 ] || fail "the colleague exited with status $colleague_status" "$cw/colleague.stderr"
      [ "$status" -eq 0 ] || fail "twinsweep exited with status $status, not 0, while a colleague wrote" "$cw/stderr"
      figures=$(colleague_figures "$cw/colleague")
      [ -n "$figures" ] || fail "the colleague printed no summary" "$cw/colleague.stderr"
      read -r c_writes c_longest c_p99 c_failed c_reads c_read_longest c_read_failed <<<"$figures"
      left=$(colleague_rows "$cw/data/CVNdata.MDB")
      [ "$left" -eq 0 ] || fail "the colleague left $left row(s) of its own in the table" "$cw/colleague.stderr"
      if [ "$(rows_hash "$cw/data/CVNdata.MDB")" != "$s_hash" ]; then
        t_count=$(sql "$cw/data/CVNdata.MDB" "SELECT count(*) FROM rPaper2Press")
        fail "beside a colleague, twinsweep left $t_count rows, not the same rows as the set-based DELETE" "$cw/colleague.stderr"
      fi
      [ "$c_failed" -eq 0 ] && [ "$c_read_failed" -eq 0 ] || sed 's/^/    /' "$cw/colleague.stderr" | tail -n 20 >&2
      c_wall=$(cat "$cw/wall")
      if [ "$c_writes" -eq 0 ]; then
        echo "[$config] twinsweep ended before the colleague could write" >&2
        c_longest="n/a" c_p99="n/a"
      fi
      [ "$c_reads" -gt 0 ] || c_read_longest="n/a"
      # The same colleague for as long, with nobody else on the database.
      alone_seconds=$(awk -v w="$c_wall" 'BEGIN { printf "%.2f\n", w < 1 ? 1 : w }')
      echo "[$config] the colleague alone for $alone_seconds s" >&2
      ca=$work/run/alone
      run_colleague_alone "$source" "$ca" "$alone_seconds" || fail "the colleague failed on its own" "$ca/colleague.stderr"
      figures=$(colleague_figures "$ca/colleague")
      [ -n "$figures" ] || fail "the colleague printed no summary" "$ca/colleague.stderr"
      read -r a_writes a_longest _ _ _ _ _ <<<"$figures"
      [ "$a_writes" -gt 0 ] || a_longest="n/a"
      left=$(colleague_rows "$ca/CVNdata.MDB")
      [ "$left" -eq 0 ] || fail "the colleague on its own left $left row(s) of its own in the table" "$ca/colleague.stderr"
      rm -rf "$work/run"
      echo "[$config] colleague: $c_writes writes, longest wait $c_longest ms, failed $c_failed; same rows left" >&2
      colleague_table+="| $rows | $shown | $([ "$index" -eq 1 ] && echo yes || echo no) | $c_wall | $c_writes | $c_longest | $c_p99 | $c_failed | $c_read_longest | $c_read_failed | $a_longest |"$'\n'
    fi
    if [ "$check_only" -eq 0 ]; then
      t_wall=$(median <<<"$t_walls") s_wall=$(median <<<"$s_walls")
      ratio=$(awk -v t="$t_wall" -v s="$s_wall" 'BEGIN { if (s > 0) printf "%.1f", t / s; else print "n/a" }')
      table+="| $rows | $shown | $([ "$index" -eq 1 ] && echo yes || echo no) | $t_wall | $s_wall | $ratio | $(maximum <<<"$t_peaks") | $(maximum <<<"$s_peaks") |"$'\n'
    fi
  done
done

colleague_report() {
  [ "$colleague" -eq 1 ] || return 0
  echo
  echo "While a colleague writes: one more run of twinsweep per configuration, not in the times above, with"
  echo "twinsweep-colleague writing every 10 ms or so (insert, change, delete a row of its own). A wait is the"
  echo "whole time one write took, its own cost included; the last column is the same colleague on a copy"
  echo "nobody else uses, for as long (at least 1 s)."
  echo
  echo "| rows | repeats % | index | twinsweep wall s | colleague writes | longest wait ms | 99th percentile ms | failed writes | longest read ms | failed reads | alone: longest wait ms |"
  echo "|---:|---:|:-:|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s' "$colleague_table"
}

if [ "$check_only" -eq 1 ]; then
  if [ "$colleague" -eq 1 ]; then
    echo "Check passed: twinsweep and the set-based DELETE left the same rows in every configuration, also beside a colleague."
  else
    echo "Check passed: twinsweep and the set-based DELETE left the same rows in every configuration."
  fi
  colleague_report
  exit 0
fi

cpu=$(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -n 1)
build=""
if [ -f "$binary_dir/CMakeCache.txt" ]; then
  build=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$binary_dir/CMakeCache.txt")
  build=${build:-no build type}
  if grep -q '^TWINSWEEP_SANITIZE:BOOL=ON' "$binary_dir/CMakeCache.txt"; then build+=", sanitizers on"; fi
  build+=", "
fi
echo "Machine: $(nproc) CPUs, ${cpu:-unknown CPU model}"
echo "twinsweep: $binary (${build}sha256 $(sha256sum "$program" | cut -c1-12))"
echo "sqlite3: $(sqlite3 --version | cut -d' ' -f1)"
echo "Wall times are medians of $runs run(s); peak RSS is the largest seen."
echo
echo "| rows | repeats % | index | twinsweep wall s | set-based SQL wall s | twinsweep/SQL | twinsweep peak RSS MB | sqlite3 peak RSS MB |"
echo "|---:|---:|:-:|---:|---:|---:|---:|---:|"
printf '%s' "$table"
colleague_report
