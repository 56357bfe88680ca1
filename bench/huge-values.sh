#!/usr/bin/env bash
# Peak memory of twinsweep on a table whose key values are huge: ROWS rows
# (default 64), half of them repeats, each with a press name and a paper name
# of SIZE bytes (default 1 MiB). Prints the wall time and peak RSS.
#
#   bash bench/huge-values.sh [--rows N] [--size BYTES] [--binary PATH]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rows=64 size=$((1 << 20)) binary=$root/build/twinsweep
while [ $# -gt 0 ]; do
  case $1 in
    --rows) rows=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    *) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[ -x "$binary" ] || { echo "$0: no program at $binary (build it first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "$0: /usr/bin/time is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/config/Corvane"
printf '[Data]\nPath=%s\n' "$work/data" > "$work/config/Corvane/settings.ini"
sqlite3 -batch -bail "$work/data/CVNdata.MDB" <<SQL
CREATE TABLE rPaper2Press (ID INTEGER PRIMARY KEY, PressName TEXT, PaperName TEXT, PaperSize TEXT, Note TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note)
  SELECT (i % ($rows / 2)) || ' ' || hex(zeroblob($size / 2)), 'Paper ' || hex(zeroblob($size / 2)), 'A4', i FROM n;
SQL
/usr/bin/time -f "%e s wall, %M KB peak RSS" env XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
  DISPLAY= WAYLAND_DISPLAY= "$binary" < /dev/null > "$work/out" 2> "$work/time" || { cat "$work/out" "$work/time" >&2; exit 1; }
left=$(sqlite3 "$work/data/CVNdata.MDB" "SELECT count(*) FROM rPaper2Press")
echo "$rows rows with two keys of $size bytes each: $(tail -n 1 "$work/time"); $left rows left"
