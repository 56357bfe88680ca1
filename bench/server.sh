#!/usr/bin/env bash
# Times twinsweep against the set-based DELETE a database administrator would
# run on the server, on the same generated tables loaded into a private
# PostgreSQL cluster, checks that both leave the same rows, and prints a
# Markdown table. The two sides take turns to go first.
#
#   bash bench/server.sh [--rows "100000 1000000"] [--repeats "0 30 90"]
#                        [--layout "spread random"] [--statement not-in|window]
#                        [--runs K] [--binary PATH] [--check-only] [--delay-ms MS]
#                        [--steps]
#
# With --delay-ms, twinsweep and the statement reach the server over TCP on
# loopback through bench/delay_relay.cpp, which holds each chunk MS
# milliseconds each way: a server on another machine.
#
# With --steps, twinsweep runs with its step clock on (TWINSWEEP_STEP_TIMES,
# engine/StepClock.h), and a second table follows the first: where its time
# went, step by step, for each row of the first (the median of the runs, in
# seconds and as a share of the whole run), with the statements it sent to
# the server in each step.
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$bench_dir/.." && pwd)
rows_list="100000 1000000"
repeats_list="0 30 90"
layout_list="spread"
statement=not-in
runs=3
binary=""
check_only=0
delay_ms=""
steps=0
usage() { sed -n '7,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --rows) [ $# -ge 2 ] || usage; rows_list=$2; shift 2 ;;
    --repeats) [ $# -ge 2 ] || usage; repeats_list=$2; shift 2 ;;
    --layout) [ $# -ge 2 ] || usage; layout_list=$2; shift 2 ;;
    --statement) [ $# -ge 2 ] || usage; statement=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --binary) [ $# -ge 2 ] || usage; binary=$2; shift 2 ;;
    --check-only) check_only=1; runs=1; shift ;;
    --delay-ms) [ $# -ge 2 ] || usage; delay_ms=$2; shift 2 ;;
    --steps) steps=1; shift ;;
    -h|--help) usage ;;
    *) echo "$0: unknown option '$1'" >&2; usage ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "$0: --runs takes a whole number of at least 1, not '$runs'" >&2; exit 2; }
# The administrator's statement: NOT IN over the rows to keep, as most would
# write it; or, for tables whose list of rows to keep does not fit in the
# server's work_mem (a few million rows at the default 4 MB), when the
# server can no longer hash that list and NOT IN takes time that grows with
# the square of the table, the same deletion by a window function.
case $statement in
  not-in) delete_sql='DELETE FROM "rPaper2Press" WHERE "ID" NOT IN
    (SELECT min("ID") FROM "rPaper2Press" GROUP BY "PressName", "PaperName", "PaperSize")' ;;
  window) delete_sql='DELETE FROM "rPaper2Press" t USING (SELECT "ID" FROM (SELECT "ID", row_number() OVER
    (PARTITION BY "PressName", "PaperName", "PaperSize" ORDER BY "ID") AS n FROM "rPaper2Press") r WHERE n > 1) d
    WHERE t."ID" = d."ID"' ;;
  *) echo "$0: --statement takes not-in or window, not '$statement'" >&2; exit 2 ;;
esac
for layout in $layout_list; do
  [ "$layout" = spread ] || [ "$layout" = random ] ||
    { echo "$0: --layout takes spread, random or both, not '$layout'" >&2; exit 2; }
done
source "$root/scripts/private-cluster.sh"
# Without the server programs: 77, which the test suite reads as skipped (but not in CI).
[ -n "$(private_cluster_bin)" ] || { echo "$0: the PostgreSQL server is missing (bash scripts/install-deps.sh)" >&2; [ -n "${CI:-}" ] && exit 1; exit 77; }
[ -x /usr/bin/time ] || { echo "$0: /usr/bin/time is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
if [ -z "$binary" ]; then
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build" -j 2 --target twinsweep >/dev/null
  binary=$root/build/twinsweep
fi
[ -z "$delay_ms" ] || [[ $delay_ms =~ ^[0-9]+(\.[0-9]+)?$ ]] ||
  { echo "$0: --delay-ms takes a number of milliseconds, not '$delay_ms'" >&2; exit 2; }

work=$(mktemp -d)
if [ -n "$delay_ms" ]; then
  relay=$(dirname "$binary")/twinsweep-delay-relay
  [ -x "$relay" ] || cmake --build "$(dirname "$binary")" -j 2 --target twinsweep_delay_relay >/dev/null
  server_port=$((20000 + RANDOM % 20000)); relay_port=$((server_port + 1))
  start_private_cluster "$work" "$server_port"
  "$relay" "$relay_port" "$server_port" "$delay_ms" 36000 &
  relay_pid=$!
  trap 'kill $relay_pid 2>/dev/null; stop_private_cluster' EXIT
  # What twinsweep and the statement use: through the relay.
  timed_uri="postgresql://postgres@127.0.0.1:$relay_port/postgres"
else
  start_private_cluster "$work"
  timed_uri=$cluster_uri
fi
uri=$cluster_uri
export PGOPTIONS='-c client_min_messages=warning'
sql() { psql -X -q -t -A -v ON_ERROR_STOP=1 "$uri" "$@"; }
mkdir -p "$work/config/Corvane"
printf '[Data]\nServer=%s\n' "$timed_uri" >"$work/config/Corvane/settings.ini"

fresh_copy() {  # the table as generated, in quoted names as a migration keeps them
  sql -c 'DROP TABLE IF EXISTS "rPaper2Press"' \
      -c 'CREATE TABLE "rPaper2Press" AS TABLE source' \
      -c 'ALTER TABLE "rPaper2Press" ADD PRIMARY KEY ("ID")' -c 'VACUUM ANALYZE "rPaper2Press"'
}
left() { sql -c 'SELECT count(*) || md5(string_agg("ID"::text, $$,$$ ORDER BY "ID")) FROM "rPaper2Press"'; }
seconds() { awk '{print $1}' "$1"; }
megabytes() { awk '{printf "%.1f\n", $2 / 1024}' "$1"; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# step_medians FILE...: the step clock's reports of the runs (step, seconds,
# entered, round trips, tab-separated) as one: each step's median seconds
# and round trips, in the order the steps first came.
step_medians() {
  awk -F '\t' 'FNR == 1 { next }
    !($1 in seen) { seen[$1] = 1; order[++n] = $1 }
    { s[$1, ++c[$1]] = $2; r[$1, c[$1]] = $4 }
    function med(a, name, k,   i, j, t, v) {
      for (i = 1; i <= k; i++) v[i] = a[name, i]
      for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return (k % 2) ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
    }
    END { for (i = 1; i <= n; i++) printf "%s\t%.3f\t%d\n", order[i], med(s, order[i], c[order[i]]), med(r, order[i], c[order[i]]) }' "$@"
}
# steps_table: the medians of every row of the first table side by side, a
# column of seconds (share of the whole run) and one of round trips for each.
steps_table() {
  awk -F '\t' -v labels="$work/steps.labels" '
    BEGIN { while ((getline line < labels) > 0) label[++m] = line }
    FNR == 1 { f++ }
    !($1 in seen) { seen[$1] = 1; if ($1 !~ /^\(/) order[++n] = $1 }
    { s[f, $1] = $2; r[f, $1] = $3; if ($1 == "(whole run)") whole[f] = $2 }
    END {
      order[++n] = "(outside the steps)"; order[++n] = "(whole run)"
      head = "| step |"; rule = "|---|"
      for (i = 1; i <= f; i++) { head = head " " label[i] ": s (share) | round trips |"; rule = rule "---:|---:|" }
      print head; print rule
      for (k = 1; k <= n; k++) {
        line = "| " order[k] " |"
        for (i = 1; i <= f; i++) {
          if ((i, order[k]) in s) line = line sprintf(" %.3f (%.0f %%) | %d |", s[i, order[k]], whole[i] > 0 ? 100 * s[i, order[k]] / whole[i] : 0, r[i, order[k]])
          else line = line " | |"
        }
        print line
      }
    }' "$@"
}

echo "| rows | repeats % | twinsweep wall s | set-based SQL wall s | twinsweep/SQL | twinsweep peak RSS MB |"
echo "|---:|---:|---:|---:|---:|---:|"
for rows in $rows_list; do
  for percent in $repeats_list; do
  for layout in $layout_list; do
    shown=$percent
    [ "$layout" = spread ] || shown="$percent $layout"
    loading=$SECONDS
    bash "$bench_dir/generate.sh" "$rows" "$percent" "$work/gen.db" "$layout" 2>/dev/null
    sqlite3 -batch -csv "$work/gen.db" 'SELECT ID, PressName, PaperName, PaperSize, Note FROM rPaper2Press' >"$work/gen.csv"
    sql -c 'DROP TABLE IF EXISTS source' \
        -c 'CREATE TABLE source ("ID" integer, "PressName" text, "PaperName" text, "PaperSize" text, "Note" text)' \
        -c "\\copy source FROM '$work/gen.csv' WITH (FORMAT csv)"
    echo "$rows rows, $percent % $layout: generated and loaded in $(( SECONDS - loading )) s" >&2
    : >"$work/ts" ; : >"$work/sq" ; : >"$work/mem" ; rm -f "$work"/steps.run.*
    for (( run = 0; run < runs; run++ )); do
      for side in $( [ $((run % 2)) -eq 0 ] && echo "twinsweep sql" || echo "sql twinsweep" ); do
        fresh_copy
        if [ "$side" = twinsweep ]; then
          step_times=""
          [ "$steps" -eq 0 ] || step_times=$work/steps.run.$run
          XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" TWINSWEEP_STEP_TIMES="$step_times" \
            /usr/bin/time -f '%e %M' -o "$work/time" "$binary" </dev/null >/dev/null 2>"$work/stderr" ||
            { echo "$0: twinsweep failed:" >&2; cat "$work/stderr" >&2; exit 1; }
          seconds "$work/time" >>"$work/ts"; megabytes "$work/time" >>"$work/mem"
          left >"$work/left.twinsweep"
          rm -rf "$work/state"
        else
          /usr/bin/time -f '%e %M' -o "$work/time" psql -X -q -v ON_ERROR_STOP=1 "$timed_uri" -c "$delete_sql"
          seconds "$work/time" >>"$work/sq"
          left >"$work/left.sql"
        fi
      done
      cmp -s "$work/left.twinsweep" "$work/left.sql" ||
        { echo "$0: $rows rows, $percent % ($layout): twinsweep left $(cat "$work/left.twinsweep"), the statement $(cat "$work/left.sql")" >&2; exit 1; }
    done
    [ "$check_only" -eq 1 ] && { echo "| $rows | $shown | same rows left | | | |"; continue; }
    t=$(median <"$work/ts"); s=$(median <"$work/sq"); m=$(sort -n "$work/mem" | tail -n 1)
    ratio=$(awk -v t="$t" -v s="$s" 'BEGIN { if (s > 0) printf "%.1f", t / s; else print "n/a" }')
    echo "| $rows | $shown | $t | $s | $ratio | $m |"
    if [ "$steps" -eq 1 ]; then
      configs=$(( ${configs:-0} + 1 ))
      step_medians "$work"/steps.run.* >"$work/steps.$(printf '%04d' "$configs")"
      echo "$rows rows, $percent % $layout${delay_ms:+, $delay_ms ms}" >>"$work/steps.labels"
    fi
  done
  done
done
if [ "$steps" -eq 1 ] && [ "${configs:-0}" -gt 0 ]; then
  echo
  echo "Where twinsweep's time went, step by step (median of $runs run(s); share of the whole run):"
  echo
  steps_table "$work"/steps.0*
fi
