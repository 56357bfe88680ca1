#!/usr/bin/env bash
# Installs what is missing, builds Twinsweep, and runs it on a sample main
# database in a temporary folder, showing rPaper2Press before and after.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
# The program alone: the tests are built by scripts/test.sh.
cmake --build build -j "$(nproc)" --target twinsweep >/dev/null

sample=$(mktemp -d)
trap 'rm -rf "$sample"' EXIT
mkdir -p "$sample/data" "$sample/config/Corvane"
sqlite3 "$sample/data/CVNdata.MDB" <<'SQL'
CREATE TABLE rPaper2Press (ID INTEGER PRIMARY KEY, PressName TEXT, PaperName TEXT, PaperSize TEXT, Note TEXT);
INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note) VALUES
  ('Heidelberg SM52', 'Gloss 135', 'A3', 'first entry'),
  ('Komori L40',      'Matt 170',  'B2', 'only entry'),
  ('Heidelberg SM52', 'Gloss 135', 'A3', 'entered again'),
  ('Heidelberg SM52', 'gloss 135', 'A3', 'differs in case: kept'),
  ('Komori L40',      'Matt 170',  'B1', 'other size: kept'),
  ('Heidelberg SM52', 'Gloss 135', 'A3', 'entered a third time'),
  ('Komori L40',      'Matt 170',  'B2', 'entered again');
SQL
# The per-user setting that names the data folder.
printf '[Data]\nPath=%s\n' "$sample/data" > "$sample/config/Corvane/settings.ini"

show() {
  sqlite3 -header -column "$sample/data/CVNdata.MDB" \
    "SELECT * FROM rPaper2Press ORDER BY PressName, PaperName, PaperSize, ID"
}

echo "== rPaper2Press before =="
show
echo
echo "== twinsweep (settings: $sample/config/Corvane/settings.ini) =="
status=0
XDG_CONFIG_HOME="$sample/config" XDG_STATE_HOME="$sample/state" ./build/twinsweep || status=$?
echo "(exit status $status)"
echo
echo "== rPaper2Press after =="
show
restore=$(ls "$sample"/state/Corvane/twinsweep/*.sql 2>/dev/null | head -n 1)
if [ -n "$restore" ]; then
  echo
  echo "== the deleted rows, as the restore file would bring them back (sqlite3 CVNdata.MDB < $restore) =="
  grep '^INSERT' "$restore"
fi
exit "$status"
