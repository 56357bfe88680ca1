#!/usr/bin/env bash
# Writes a main database for the benchmark: table rPaper2Press with ROWS rows,
# REPEAT_PERCENT percent of which repeat the (PressName, PaperName, PaperSize)
# of another row.
#
#   bash bench/generate.sh ROWS REPEAT_PERCENT OUT_FILE [spread|random]
#
# The file holds ROWS*(100-REPEAT_PERCENT)/100 distinct triples (at least one)
# and no nulls. Every value is worked out from the row number, so the same
# arguments always give the same file. The layout:
#
#   spread  (the default) the copies of each triple lie the same distance
#           apart over the whole table, and no two rows next to each other
#           by rowid share a triple;
#   random  as a shop's table that gathered its repeats over years: the
#           distinct triples come first, each repeat then copies a row
#           picked at random among those before it (so some triples gather
#           many copies, most few), and the rows are shuffled at the end, so
#           that a repeat and the row it repeats lie anywhere, at any
#           distance, neighbours now and then.
#
# Above 10 million rows only the row count is checked (the full checks would
# sort the whole table again; the formula is the same at every size).
set -euo pipefail

usage() { echo "usage: $0 ROWS REPEAT_PERCENT OUT_FILE [spread|random]" >&2; exit 2; }
[ $# -eq 3 ] || [ $# -eq 4 ] || usage
rows=$1 percent=$2 out=$3 layout=${4:-spread}
[ "$layout" = spread ] || [ "$layout" = random ] ||
  { echo "$0: the layout is spread or random, not '$layout'" >&2; exit 2; }
[[ $rows =~ ^[0-9]+$ ]] && [ "$rows" -ge 1 ] && [ "$rows" -le 1000000000 ] ||
  { echo "$0: ROWS must be a whole number from 1 to 1000000000, not '$rows'" >&2; exit 2; }
[[ $percent =~ ^[0-9]+$ ]] && [ "$percent" -le 99 ] ||
  { echo "$0: REPEAT_PERCENT must be a whole number from 0 to 99, not '$percent'" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "$0: sqlite3 is missing (bash scripts/install-deps.sh)" >&2; exit 1; }

# How many distinct triples, and so how many rows are repeats.
distinct=$(( rows * (100 - percent) / 100 ))
[ "$distinct" -ge 1 ] || distinct=1

gcd() { local a=$1 b=$2 t; while [ "$b" -ne 0 ]; do t=$(( a % b )); a=$b; b=$t; done; echo "$a"; }

# Row i (0-based) takes triple number ((i*step + offset) mod rows) mod distinct.
# With step prime to rows, i -> (i*step + offset) mod rows visits every number
# below rows once, so every triple number turns up and the copies of one
# triple lie step^-1*distinct apart (mod rows): spread over the whole table.
# Neighbours differ by step or step-rows, so neither may be a multiple of
# distinct or they would share a triple.
step=$(( (rows * 618034 / 1000000) | 1 ))
found=0
for (( tries = 0; tries < 100000; tries++, step++ )); do
  [ "$step" -ge 1 ] || continue
  [ "$(gcd "$step" "$rows")" -eq 1 ] || continue
  if [ "$distinct" -gt 1 ] && { [ $(( step % distinct )) -eq 0 ] || [ $(( (rows - step) % distinct )) -eq 0 ]; }; then
    continue
  fi
  found=1
  break
done
[ "$found" -eq 1 ] || { echo "$0: found no step for $rows rows, $distinct triples" >&2; exit 1; }
offset=$(( rows / 3 ))

# Triple number t becomes a key k below 10^7 by a multiplication prime to 10^7
# (one-to-one there, so distinct triples stay distinct and look unrelated),
# and k is read as size (k mod 10), paper (k/10 mod 10000), press (k/100000).
# More than 10^7 triples take keys below 10^9 (presses up to 9999) instead.
scramble=2654435761
keys=10000000
[ "$distinct" -le "$keys" ] || keys=1000000000

# The row numbers: the shell's generate_series when it has it, a recursive CTE otherwise.
if sqlite3 -batch -init /dev/null :memory: "SELECT count(*) FROM generate_series(1, 1)" >/dev/null 2>&1; then
  numbers="SELECT value AS i FROM generate_series(0, $(( rows - 1 )))"
else
  numbers="WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $(( rows - 1 ))) SELECT i FROM n"
fi

mkdir -p "$(dirname "$out")"
partial="$out.partial.$$"
rm -f "$partial" "$partial-journal"
trap 'rm -f "$partial" "$partial-journal"' EXIT

# mix(x): a number below 2^32 that looks unrelated to x (a multiplicative
# hash with its high bits folded in; SQLite has no exclusive or, so a ^ b is
# written (a | b) - (a & b)).
mix() {
  local x="(($1) * 2654435761 % 4294967296)"
  x="(((($x | ($x >> 15)) - ($x & ($x >> 15))) * 2246822519) % 4294967296)"
  echo "(($x | ($x >> 13)) - ($x & ($x >> 13)))"
}

# Each row's triple number t, and its row number once shuffled, as
# ((i, t)) in table g; for the spread layout both follow from i directly.
if [ "$layout" = spread ]; then
  triples="SELECT i, ((i * $step + $offset) % $rows) % $distinct AS t, i AS place FROM ($numbers)"
else
  # The first $distinct rows hold one triple each; row i after them copies
  # row src (a row before it, picked by a hash of i), whose triple may itself
  # be a copy: each pass takes over the triples found so far, and passes go
  # on until every row has one (a few: a copy of a copy of ...).
  sqlite3 -batch -bail -init /dev/null "$partial" >/dev/null <<SQL
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
PRAGMA cache_size = -65536;
CREATE TABLE g (i INTEGER PRIMARY KEY, src INTEGER, t INTEGER);
INSERT INTO g SELECT i, CASE WHEN i < $distinct THEN NULL ELSE $(mix "i + 7919") % i END,
                     CASE WHEN i < $distinct THEN i END
FROM ($numbers);
SQL
  for (( pass = 0; ; pass++ )); do
    left=$(sqlite3 -batch -bail -init /dev/null "$partial" \
      "UPDATE g SET t = (SELECT s.t FROM g s WHERE s.i = g.src) WHERE t IS NULL; SELECT count(*) FROM g WHERE t IS NULL")
    [ "$left" -eq 0 ] && break
    [ "$pass" -lt 1000 ] || { echo "$0: rows left without a triple after 1000 passes" >&2; exit 1; }
  done
  triples="SELECT i, t, row_number() OVER (ORDER BY $(mix "i + 104729"), i) - 1 AS place FROM g"
fi

sqlite3 -batch -bail -init /dev/null "$partial" >/dev/null <<SQL
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
PRAGMA cache_size = -65536;
PRAGMA temp_store = FILE;
BEGIN;
CREATE TABLE rPaper2Press (ID INTEGER PRIMARY KEY, PressName TEXT, PaperName TEXT, PaperSize TEXT, Note TEXT);
INSERT INTO rPaper2Press (ID, PressName, PaperName, PaperSize, Note)
SELECT place + 1,
       printf('Press %04d', k / 100000),
       printf('Paper %05d %s', (k / 10) % 10000,
              CASE ((k / 10) % 10000) % 6 WHEN 0 THEN 'gloss' WHEN 1 THEN 'matt' WHEN 2 THEN 'silk'
                                          WHEN 3 THEN 'uncoated' WHEN 4 THEN 'offset' ELSE 'recycled' END),
       CASE k % 10 WHEN 0 THEN 'A4' WHEN 1 THEN 'A3' WHEN 2 THEN 'A3+' WHEN 3 THEN 'SRA3' WHEN 4 THEN 'SRA2'
                   WHEN 5 THEN 'B2' WHEN 6 THEN 'B1' WHEN 7 THEN 'Letter' WHEN 8 THEN 'Legal' ELSE 'Tabloid' END,
       printf('entry %d', place + 1)
FROM (SELECT place, (t * $scramble) % $keys AS k FROM ($triples))
ORDER BY place;
DROP TABLE IF EXISTS g;
COMMIT;
VACUUM;
SQL

# Check what was written before putting it in place.
if [ "$rows" -gt 10000000 ]; then
  got_rows=$(sqlite3 -batch -init /dev/null "$partial" "SELECT max(ID) FROM rPaper2Press")
  got_distinct=$distinct
else
  read -r got_rows got_distinct < <(sqlite3 -batch -init /dev/null -separator ' ' "$partial" \
    "SELECT count(*), count(DISTINCT PressName||'|'||PaperName||'|'||PaperSize) FROM rPaper2Press")
fi
if [ "$got_rows" != "$rows" ] || [ "$got_distinct" != "$distinct" ]; then
  echo "$0: wrote $got_rows rows with $got_distinct distinct triples, wanted $rows and $distinct" >&2
  exit 1
fi
adjacent=0
[ "$rows" -gt 10000000 ] || [ "$layout" = random ] || adjacent=$(sqlite3 -batch -init /dev/null "$partial" \
  "SELECT count(*) FROM rPaper2Press a JOIN rPaper2Press b ON b.ID = a.ID + 1
   WHERE a.PressName = b.PressName AND a.PaperName = b.PaperName AND a.PaperSize = b.PaperSize")
if [ "$layout" = spread ] && [ "$distinct" -gt 1 ] && [ "$adjacent" != 0 ]; then
  echo "$0: $adjacent rows repeat the row just before them" >&2
  exit 1
fi

mv -f "$partial" "$out"
trap - EXIT
echo "$out: $rows rows, $distinct distinct triples ($(( rows - distinct )) repeats)" >&2
