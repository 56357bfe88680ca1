#!/usr/bin/env bash
# Builds the Debian package from this source tree in a temporary folder of its
# own (scripts/package.sh: a Release build, then CPack), checks what it holds
# and depends on with dpkg-deb, unpacks it there (dpkg-deb -x, nothing is
# installed on the machine), runs the unpacked program's --version and
# --help, and has lintian check it: any error fails.
#
#   bash tests/package_test.sh SOURCE_DIR VERSION
set -euo pipefail
source_dir=$1
version=$2

missing=()
for program in dpkg-deb dpkg-shlibdeps dpkg-buildflags dpkg-parsechangelog lintian cpack cmp zcat; do
  command -v "$program" >/dev/null || missing+=("$program")
done
if [ ${#missing[@]} -gt 0 ]; then
  why="cannot build and check the package: ${missing[*]} missing (Debian's dpkg-dev and lintian; scripts/install-deps.sh installs them)"
  if [ -n "${CI:-}" ]; then echo "FAILED: $why" >&2; exit 1; fi
  echo "SKIPPED: $why"
  exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/twinsweep-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

echo "Building the package in $tmp/build..."
if ! bash "$source_dir/scripts/package.sh" --no-deps --build-dir "$tmp/build" --output "$tmp/out" \
  >"$tmp/package.log" 2>&1; then
  cat "$tmp/package.log" >&2
  echo "FAILED: scripts/package.sh did not build the package" >&2
  exit 1
fi

arch=$(dpkg --print-architecture)
deb=$tmp/out/twinsweep_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
  echo "FAILED: no $(basename "$deb") was made; the output folder holds:" $(ls "$tmp/out") >&2
  exit 1
fi
[ "$(ls "$tmp/out")" = "$(basename "$deb")" ] || fail "more than the package was left in the output folder: $(ls "$tmp/out")"

# The control fields.
[ "$(dpkg-deb -f "$deb" Package)" = twinsweep ] || fail "the package is not named twinsweep"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
changelog_version=$(dpkg-parsechangelog -l "$source_dir/packaging/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "packaging/changelog's latest entry is for $changelog_version, not for this version $version: add an entry"
description=$(dpkg-deb -f "$deb" Description)
[ "$(wc -l <<<"$description")" -eq 2 ] || fail "the description is not two lines: $description"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Computed by dpkg-shlibdeps: the packages of the libraries the program links,
# each with the least version that provides what it uses.
for library in libc6 libsqlite3-0 libpq5 libqt6widgets6 libinih1 libstdc++6; do
  grep -Eq "(^|, )${library//+/\\+} \(>= [^)]+\)" <<<"$depends" || fail "Depends lacks $library with a version: $depends"
done

# The files, and nothing else.
dpkg-deb -c "$deb" >"$tmp/contents"
files=$(awk '$1 !~ /^d/ {print $1, $2, $6}' "$tmp/contents" | sort)
expected=$(sort <<EOF2
-rwxr-xr-x root/root ./usr/bin/twinsweep
-rw-r--r-- root/root ./usr/share/applications/twinsweep.desktop
-rw-r--r-- root/root ./usr/share/doc/twinsweep/README.md
-rw-r--r-- root/root ./usr/share/doc/twinsweep/bench/README.md
-rw-r--r-- root/root ./usr/share/doc/twinsweep/docs/architecture.md
-rw-r--r-- root/root ./usr/share/doc/twinsweep/docs/concurrency.md
-rw-r--r-- root/root ./usr/share/doc/twinsweep/docs/dialog.png
-rw-r--r-- root/root ./usr/share/doc/twinsweep/docs/progress.png
-rw-r--r-- root/root ./usr/share/doc/twinsweep/docs/server.md
-rw-r--r-- root/root ./usr/share/doc/twinsweep/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/twinsweep/copyright
-rw-r--r-- root/root ./usr/share/man/man1/twinsweep.1.gz
EOF2
)
[ "$files" = "$expected" ] || fail "the package holds other files than expected:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"

# Unpacked into a folder of the test's own, the program runs from there.
dpkg-deb -x "$deb" "$tmp/root"
program=$tmp/root/usr/bin/twinsweep
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --version 2>&1) || fail "the unpacked twinsweep --version failed: $out"
[ "$out" = "Twinsweep $version" ] || fail "the unpacked twinsweep --version says: $out"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help 2>&1) || fail "the unpacked twinsweep --help failed: $out"
for part in "Usage: twinsweep" "--dry-run" "--version" "Exit status:"; do
  grep -qF -- "$part" <<<"$out" || fail "the unpacked twinsweep --help lacks $part: $out"
done
zcat "$tmp/root/usr/share/man/man1/twinsweep.1.gz" | cmp -s - "$source_dir/docs/twinsweep.1" ||
  fail "the packaged manual page is not docs/twinsweep.1"
cmp -s "$tmp/root/usr/share/doc/twinsweep/README.md" "$source_dir/README.md" || fail "the packaged README is not README.md"
# Every link of the packaged pages to a file of the package leads to one.
docs=$tmp/root/usr/share/doc/twinsweep
for page in "$docs/README.md" "$docs"/docs/*.md "$docs/bench/README.md"; do
  for target in $(grep -o '](\([^)#]*\)' "$page" | sed 's/^](//' | grep -v '^[a-z]*:' | grep -v '^$' | sort -u); do
    [ -e "$(dirname "$page")/$target" ] || fail "${page#"$docs"/} links to $target, which the package does not hold"
  done
done
copyright=$tmp/root/usr/share/doc/twinsweep/copyright
grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$copyright" &&
  grep -qx "Copyright: 2026 The Twinsweep authors" "$copyright" && grep -qx "License: Expat" "$copyright" &&
  grep -qx " Permission is hereby granted, free of charge, to any person obtaining a copy" "$copyright" ||
  fail "the copyright file is not the machine-readable one of LICENSE: $(cat "$copyright")"

# lintian: errors fail the test; warnings and notes are shown.
lintian_status=0
lintian --fail-on error --tag-display-limit 0 --display-info "$deb" >"$tmp/lintian" 2>&1 || lintian_status=$?
echo "lintian says:"
sed 's/^/  /' "$tmp/lintian"
[ $lintian_status -eq 0 ] || fail "lintian found errors in the package (status $lintian_status)"

if [ $failures -gt 0 ]; then
  echo "$failures checks of the package failed" >&2
  exit 1
fi
echo "The package $(basename "$deb") builds, holds what it should, unpacks and runs; lintian reports no error."
