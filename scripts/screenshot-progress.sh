#!/usr/bin/env bash
# Takes docs/progress.png: the progress dialog of a run on a generated main
# database of a million rows, on a virtual display with a window manager, so
# that the caption shows; then presses Cancel and answers the report of the
# stop. Needs what install-deps.sh installs, plus openbox and imagemagick.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in xvfb-run openbox import xdotool sqlite3; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: run 'bash scripts/install-deps.sh' and 'apt-get install openbox imagemagick', then try again." >&2
    exit 1
  fi
done
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target twinsweep >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config/Corvane" "$work/data"
printf '[Data]\nPath=%s\n' "$work/data" > "$work/config/Corvane/settings.ini"
# Most rows repeats, so that the deletions last a good many seconds.
bash bench/generate.sh 1000000 90 "$work/data/CVNdata.MDB"

mkdir -p docs
XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" xvfb-run -a -s "-screen 0 700x300x24" bash -euc '
  openbox >/dev/null 2>&1 &
  wm=$!
  ./build/twinsweep </dev/null >/dev/null 2>&1 &
  program=$!
  window=
  for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name "^Twinsweep$" 2>/dev/null | head -n1) && [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "The progress dialog did not appear within 10 seconds." >&2; kill $program $wm; exit 1; }
  # Past the reading and sorting (about two seconds) and into the deletions;
  # any phase makes a fair picture, though.
  sleep 2.5
  # import waits for a click when the window has gone: make sure it is there.
  xdotool search --onlyvisible --name "^Twinsweep$" 2>/dev/null | grep -qx "$window" ||
    { echo "The run ended before the picture was taken: try again on a less busy machine." >&2; kill $program $wm; exit 1; }
  timeout 30 import -frame -window "$window" docs/progress.png
  # Cancel, then OK on the report of the stop.
  xdotool windowfocus "$window" key Escape
  for _ in $(seq 100); do
    report=$(xdotool search --onlyvisible --name "^Twinsweep$" 2>/dev/null | grep -vx "$window" | head -n1) &&
      [ -n "$report" ] && break
    sleep 0.1
  done
  [ -z "$report" ] || xdotool windowfocus "$report" key Return
  wait $program || true
  kill $wm
'
echo "Wrote docs/progress.png"
