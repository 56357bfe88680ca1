#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Twinsweep
# need, when they are missing. Safe to run again.
set -euo pipefail

packages=(g++ cmake make pkg-config libsqlite3-dev libinih-dev libcli11-dev libgtest-dev sqlite3
  # what holds the data folder: the mount table, read with libmount; and the
  # FUSE share that the tests mount with bindfs (fusermount from fuse3)
  libmount-dev bindfs fuse3
  # the dialog box (Qt 6 Widgets; the Wayland plugin for desktops without X),
  # the displays' client libraries that ask a display before Qt starts on it,
  # and what its tests drive it with: a virtual X display, key presses on it,
  # a real terminal, the desktop entry's checker
  qt6-base-dev qt6-wayland libxcb1-dev libwayland-dev xvfb xauth xdotool tmux desktop-file-utils
  # the benchmark's clock and memory gauge, /usr/bin/time
  time
  # the main database on a server: libpq, and the server programs that the
  # tests start a private cluster with
  libpq-dev postgresql
  # the connection pooler that the server tests put in front of the cluster
  pgbouncer
  # and pgpool-II, in front of a primary and its streaming standby
  pgpool2
  # the Debian package (CPack, dpkg-shlibdeps) and its checker, and the
  # manual page's renderer that its test runs with every warning on
  dpkg-dev lintian man-db groff-base)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Run as root, or install sudo, to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
