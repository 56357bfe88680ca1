#!/usr/bin/env bash
# Installs what is missing, builds Twinsweep, starts a throwaway PostgreSQL
# cluster in a temporary folder (listening only on a Unix socket there, run
# as user nobody when started as root), loads a sample rPaper2Press into it
# with a role that has just the privileges Twinsweep needs, and runs the
# program against it with the Server setting, showing the table before and
# after. The cluster is stopped and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j 2 --target twinsweep >/dev/null

source scripts/private-cluster.sh
sample=$(mktemp -d)
start_private_cluster "$sample"
admin=$cluster_uri
psql -X -q -v ON_ERROR_STOP=1 "$admin" <<'SQL'
CREATE ROLE clerk LOGIN;
CREATE DATABASE corvane OWNER postgres;
\c corvane
-- Quoted names, as a migration from the file keeps them.
CREATE TABLE "rPaper2Press" ("ID" integer PRIMARY KEY, "PressName" text, "PaperName" text, "PaperSize" text, "Note" text);
INSERT INTO "rPaper2Press" VALUES
  (1, 'Heidelberg SM52', 'Gloss 135', 'A3', 'first entry'),
  (2, 'Komori L40',      'Matt 170',  'B2', 'only entry'),
  (3, 'Heidelberg SM52', 'Gloss 135', 'A3', 'entered again'),
  (4, 'Heidelberg SM52', 'gloss 135', 'A3', 'differs in case: kept'),
  (5, 'Komori L40',      'Matt 170',  'B1', 'other size: kept'),
  (6, 'Heidelberg SM52', 'Gloss 135', 'A3', 'entered a third time'),
  (7, 'Komori L40',      'Matt 170',  'B2', 'entered again');
-- What Twinsweep's role needs: to read the table and delete from it.
GRANT SELECT, DELETE ON "rPaper2Press" TO clerk;
SQL

server="postgresql:///corvane?host=$sample&user=clerk"
mkdir -p "$sample/config/Corvane"
printf '[Data]\nServer=%s\n' "$server" > "$sample/config/Corvane/settings.ini"

show() {
  psql -X "postgresql:///corvane?host=$sample&user=postgres" \
    -c 'SELECT * FROM "rPaper2Press" ORDER BY "PressName", "PaperName", "PaperSize", "ID"'
}

echo "== rPaper2Press before =="
show
echo "== twinsweep (settings: $sample/config/Corvane/settings.ini, Server=$server) =="
status=0
XDG_CONFIG_HOME="$sample/config" XDG_STATE_HOME="$sample/state" ./build/twinsweep </dev/null || status=$?
echo "(exit status $status)"
echo
echo "== rPaper2Press after =="
show
exit "$status"
