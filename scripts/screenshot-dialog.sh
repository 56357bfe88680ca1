#!/usr/bin/env bash
# Takes docs/dialog.png: the program's first dialog (the main database cannot
# be opened) on a virtual display with a window manager, so that the caption
# shows. Needs what install-deps.sh installs, plus openbox and imagemagick.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in xvfb-run openbox import xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: run 'bash scripts/install-deps.sh' and 'apt-get install openbox imagemagick', then try again." >&2
    exit 1
  fi
done
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target twinsweep >/dev/null

# A home of fixed name, so that the picture names the same settings file each time.
home=/tmp/twinsweep-screenshot/home
if [ -e "$(dirname "$home")" ]; then
  echo "$(dirname "$home") is in the way: remove it, then try again." >&2
  exit 1
fi
trap 'rm -rf "$(dirname "$home")"' EXIT
mkdir -p "$home/.config/Corvane"
# A data folder that does not exist here, as on a machine where it is not mounted.
printf '[Data]\nPath=/srv/corvane/data\n' > "$home/.config/Corvane/settings.ini"

mkdir -p docs
HOME="$home" XDG_CONFIG_HOME= xvfb-run -a -s "-screen 0 900x500x24" bash -euc '
  openbox >/dev/null 2>&1 &
  wm=$!
  ./build/twinsweep </dev/null >/dev/null 2>&1 &
  program=$!
  window=
  for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name "^Twinsweep$" 2>/dev/null | head -n1) && [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "The dialog did not appear within 10 seconds." >&2; kill $program $wm; exit 1; }
  sleep 1  # let the window manager draw the frame
  import -frame -window "$window" docs/dialog.png
  xdotool windowfocus "$window" key Escape
  sleep 0.5
  xdotool search --onlyvisible --name "^Twinsweep$" | while read -r w; do xdotool windowfocus "$w" key Return; done
  wait $program || true
  kill $wm
'
echo "Wrote docs/dialog.png"
