#!/usr/bin/env bash
# Twinsweep beside a colleague's long read: how long other colleagues' one-row
# reads wait while it runs. See bench/README.md.
#
#   bash bench/long-reader.sh [--rows 300000] [--hold 10] [--runs 3] [--binary PATH]
#                             [--table FILE] [--colleague-binary PATH]
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$bench_dir/.." && pwd)

rows=300000
hold=10
runs=3
binary=""
table=""
colleague_binary=""

usage() {
  sed -n '5,6p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --rows) [ $# -ge 2 ] || usage; rows=$2; shift 2 ;;
    --hold) [ $# -ge 2 ] || usage; hold=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --binary) [ $# -ge 2 ] || usage; binary=$2; shift 2 ;;
    --table) [ $# -ge 2 ] || usage; table=$2; shift 2 ;;
    --colleague-binary) [ $# -ge 2 ] || usage; colleague_binary=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "$0: unknown option '$1'" >&2; usage ;;
  esac
done
[[ $rows =~ ^[1-9][0-9]*$ ]] && [ "$rows" -ge 3 ] ||
  { echo "$0: --rows takes a whole number of at least 3, not '$rows'" >&2; exit 2; }
[[ $hold =~ ^[1-9][0-9]*$ ]] || { echo "$0: --hold takes whole seconds, at least 1, not '$hold'" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "$0: --runs takes a whole number of at least 1, not '$runs'" >&2; exit 2; }
[ -z "$table" ] || [ -s "$table" ] || { echo "$0: no database at $table" >&2; exit 2; }

command -v sqlite3 >/dev/null || { echo "$0: sqlite3 is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
timer=/usr/bin/time
[ -x "$timer" ] || { echo "$0: $timer is missing: install the Debian package 'time' (bash scripts/install-deps.sh)" >&2; exit 1; }

source "$bench_dir/common.sh"
find_program
find_colleague

make_workspace twinsweep-long-reader

cp "$binary" "$work/twinsweep"
cp "$colleague_binary" "$work/twinsweep-colleague"
program=$work/twinsweep
colleague=$work/twinsweep-colleague


# The table: the one given, or ROWS rows entered in three passes of the same
# ROWS/3 triples, so that every repeat lies in one stretch of row identities
# (rows ROWS/3+1 to ROWS).
source=$work/source.MDB
if [ -n "$table" ]; then
  cp "$table" "$source"
  layout="as given"
else
  triples=$(( rows / 3 ))
  rows=$(( triples * 3 ))
  sql "$source" >/dev/null <<SQL
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
CREATE TABLE rPaper2Press (ID INTEGER PRIMARY KEY, PressName TEXT, PaperName TEXT, PaperSize TEXT, Note TEXT);
WITH RECURSIVE pass(k) AS (VALUES (1), (2), (3)), n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $triples)
INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note)
SELECT printf('Press %04d', i % 997), printf('Paper %06d gloss', i), 'A' || (i % 5), printf('entry %d of pass %d', i, k)
FROM pass, n ORDER BY k, i;
SQL
  layout="three passes"
fi
rows=$(sql "$source" "SELECT count(*) FROM rPaper2Press")
# What one pass leaves: the set-based DELETE on a copy.
cp "$source" "$work/expected.MDB"
sql "$work/expected.MDB" "DELETE FROM rPaper2Press WHERE rowid NOT IN (SELECT min(rowid) FROM rPaper2Press GROUP BY PressName, PaperName, PaperSize)"
expected=$(rows_hash "$work/expected.MDB")
repeats=$(( rows - $(sql "$work/expected.MDB" "SELECT count(*) FROM rPaper2Press") ))
rm -f "$work/expected.MDB"

# Seconds and megabytes from time -v.
elapsed_seconds() {
  sed -n 's/^[[:space:]]*Elapsed (wall clock) time[^:]*: *//p' "$1" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f\n", s }'
}
peak_megabytes() {
  sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): *//p' "$1" | awk '{ printf "%.1f\n", $1 / 1024 }'
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { tr ' ' '\n' | grep . | sort -g | tail -n 1; }

fail() {
  echo "FAILED (run $run): $1" >&2
  if [ -n "${2:-}" ] && [ -s "$2" ]; then sed 's/^/    /' "$2" | tail -n 40 >&2; fi
  exit 1
}

walls="" peaks="" held="" counts="" longest="" p99s="" failures=""
for (( run = 1; run <= runs; run++ )); do
  dir=$work/run
  rm -rf "$dir"
  mkdir -p "$dir/data" "$dir/config/Corvane"
  db=$dir/data/CVNdata.MDB
  cp "$source" "$db"
  printf '[Data]\nPath=%s\n' "$dir/data" > "$dir/config/Corvane/settings.ini"
  echo "[run $run/$runs] a colleague holds a read for $hold s while twinsweep runs" >&2
  # The long read begins first, and lasts into twinsweep's deletions.
  "$colleague" --long-read "$hold" "$db" >"$dir/long-read" 2>"$dir/long-read.stderr" &
  reader=$!
  background=$reader
  for (( i = 0; i < 3000; i++ )); do
    grep -q '^colleague: reading' "$dir/long-read" 2>/dev/null && break
    kill -0 "$reader" 2>/dev/null || break
    sleep 0.01
  done
  grep -q '^colleague: reading' "$dir/long-read" || fail "the long read did not begin" "$dir/long-read.stderr"
  XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state DISPLAY='' WAYLAND_DISPLAY='' \
    "$timer" -v -o "$dir/time" "$program" </dev/null >"$dir/stdout" 2>"$dir/stderr" &
  sweep=$!
  background+=" $sweep"
  "$colleague" --reads "$db" "$sweep" >"$dir/reads" 2>"$dir/reads.stderr" &
  mate=$!
  background+=" $mate"
  status=0
  wait "$sweep" || status=$?
  mate_status=0
  wait "$mate" || mate_status=$?
  kill "$reader" 2>/dev/null || true
  wait "$reader" || true
  background=""
  [ "$status" -eq 0 ] || fail "twinsweep exited with status $status, not 0" "$dir/stderr"
  grep -q 'Update completed\.' "$dir/stdout" || fail "twinsweep did not say Update completed." "$dir/stdout"
  [ "$mate_status" -eq 0 ] || fail "the reading colleague exited with status $mate_status" "$dir/reads.stderr"
  [ "$(rows_hash "$db")" = "$expected" ] || fail "twinsweep did not leave the rows one pass leaves"
  figures=$(sed -n 's/^colleague: \([0-9]*\) one-row reads, longest wait \([0-9.]*\) ms, 99th percentile \([0-9.]*\) ms, failed \([0-9]*\)$/\1 \2 \3 \4/p' "$dir/reads")
  [ -n "$figures" ] || fail "the reading colleague printed no summary" "$dir/reads.stderr"
  read -r n_reads r_longest r_p99 r_failed <<<"$figures"
  [ "$r_failed" -eq 0 ] || sed 's/^/    /' "$dir/reads.stderr" | tail -n 20 >&2
  h=$(sed -n 's/^colleague: held a read for \([0-9.]*\) s$/\1/p' "$dir/long-read")
  walls+=" $(elapsed_seconds "$dir/time")" peaks+=" $(peak_megabytes "$dir/time")" held+=" ${h:-0}"
  counts+=" $n_reads" longest+=" $r_longest" p99s+=" $r_p99" failures+=" $r_failed"
  echo "[run $run/$runs] $n_reads one-row reads, longest wait $r_longest ms, failed $r_failed; twinsweep $(elapsed_seconds "$dir/time") s" >&2
done

echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -n 1)"
echo "twinsweep: $binary (sha256 $(sha256sum "$program" | cut -c1-12)); sqlite3 $(sqlite3 --version | cut -d' ' -f1)"
echo "A colleague holds one read transaction for $hold s from before twinsweep starts; another reads one row"
echo "every 20 ms (busy timeout 10 s) until twinsweep ends. Times are medians of $runs run(s), waits the largest seen."
echo
echo "| rows | repeats | layout | long read s | twinsweep wall s | twinsweep peak RSS MB | one-row reads | longest wait ms | 99th percentile ms | failed reads |"
echo "|---:|---:|:-:|---:|---:|---:|---:|---:|---:|---:|"
echo "| $rows | $repeats | $layout | $(median <<<"$held") | $(median <<<"$walls") | $(maximum <<<"$peaks") | $(median <<<"$counts") | $(maximum <<<"$longest") | $(maximum <<<"$p99s") | $(maximum <<<"$failures") |"
