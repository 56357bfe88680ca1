#!/usr/bin/env bash
# Twinsweep's time and peak memory against the set-based DELETE's time on
# generated tables of growing size (30 % repeats, no index): the figures of
# "At scale" in bench/README.md.
#
#   bash bench/scale.sh [--rows "1000000 10000000 100000000"] [--runs K] [--binary PATH]
#
# The tables are made by bench/generate.sh into bench/data and kept there;
# the timing is bench/run.sh's. A table of 100 million rows is about 6 GB,
# and a run needs about five times the largest table's size free: the table,
# a copy for each side, the sorter's temporary file and the restore file.
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
rows_list="1000000 10000000 100000000"
runs=1
binary_args=()
usage() {
  sed -n '6p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --rows) [ $# -ge 2 ] || usage; rows_list=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --binary) [ $# -ge 2 ] || usage; binary_args=(--binary "$2"); shift 2 ;;
    -h|--help) usage ;;
    *) echo "$0: unknown option '$1'" >&2; usage ;;
  esac
done

# About 60 bytes a row in the file (three short keys and a note).
largest=0
for r in $rows_list; do
  [[ $r =~ ^[1-9][0-9]*$ ]] || { echo "$0: --rows takes whole numbers of at least 1, not '$r'" >&2; exit 2; }
  [ "$r" -le "$largest" ] || largest=$r
done
table_mb=$(( largest * 60 / 1000000 ))
need_mb=$(( table_mb * 5 ))
mkdir -p "$bench_dir/data"
for folder in "$bench_dir/data" "${TMPDIR:-/var/tmp}"; do
  free_mb=$(df -Pm "$folder" | awk 'NR == 2 { print $4 }')
  if [ "$folder" = "$bench_dir/data" ] && [ "$free_mb" -lt "$need_mb" ]; then
    echo "$0: $largest rows make a table of about $table_mb MB; the runs need about $need_mb MB free in" \
      "$folder, which has $free_mb MB. Free space there or give smaller --rows." >&2
    exit 1
  fi
  echo "$folder: $free_mb MB free" >&2
done
echo "The largest table, $largest rows, is about $table_mb MB; the runs need about $need_mb MB free." >&2

exec bash "$bench_dir/run.sh" --rows "$rows_list" --repeats 30 --runs "$runs" "${binary_args[@]}"
