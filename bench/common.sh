# What the file benchmarks share; sourced, not run.

# make_workspace NAME: a temporary folder in $work, removed when the script
# ends, with the processes listed in $background (twinsweep, a colleague)
# stopped first if the benchmark ends early.
make_workspace() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  background=""
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

cleanup() {
  local pid
  for pid in $background; do kill "$pid" 2>/dev/null || true; done
  [ -z "$background" ] || wait $background 2>/dev/null || true
  rm -rf "$work"
}

sql() { sqlite3 -batch -bail -init /dev/null "$@"; }

# rows_hash FILE: one hash of every row of rPaper2Press, to tell whether two
# databases were left with the same rows.
rows_hash() { sql "$1" "SELECT * FROM rPaper2Press ORDER BY ID" | sha256sum | cut -d' ' -f1; }
