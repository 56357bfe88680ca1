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

# find_program: $binary made absolute, $binary_dir its folder; without
# --binary, build/twinsweep, built (Release) first when missing.
find_program() {
  if [ -z "$binary" ]; then
    binary=$root/build/twinsweep
    if [ ! -x "$binary" ]; then
      echo "Building $binary (Release)..." >&2
      cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
      cmake --build "$root/build" -j "$(nproc)" --target twinsweep >/dev/null
    fi
  fi
  [ -x "$binary" ] || { echo "$0: no program at $binary" >&2; exit 1; }
  binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
  binary_dir=$(dirname "$binary")
}

# find_colleague: $colleague_binary made absolute; without --colleague-binary,
# the colleague of the program's build folder, built there when missing.
find_colleague() {
  if [ -z "$colleague_binary" ]; then
    colleague_binary=$binary_dir/twinsweep-colleague
    if [ ! -x "$colleague_binary" ] && [ -f "$binary_dir/CMakeCache.txt" ]; then
      echo "Building $colleague_binary..." >&2
      # Configure again first: a build folder set up before the colleague
      # existed does not know its target yet.
      cmake "$binary_dir" >/dev/null &&
        cmake --build "$binary_dir" -j "$(nproc)" --target twinsweep_colleague >/dev/null ||
        { echo "$0: cannot build twinsweep-colleague in $binary_dir" >&2; exit 1; }
    fi
  fi
  [ -x "$colleague_binary" ] || {
    echo "$0: no colleague at $colleague_binary (build the target twinsweep_colleague, or give --colleague-binary)" >&2
    exit 1
  }
  colleague_binary=$(cd "$(dirname "$colleague_binary")" && pwd)/$(basename "$colleague_binary")
}
