#!/usr/bin/env bash
# Builds the Debian package twinsweep_<version>_<arch>.deb from a Release
# build, and puts it in the current folder (or the one given with --output):
#
#   bash scripts/package.sh [--build-dir DIR] [--output DIR] [--no-deps]
#
# The program is built with Debian's hardening flags (dpkg-buildflags) and
# without the tests, in build-package/ unless told otherwise. Install the
# package with: sudo apt install ./twinsweep_*.deb
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$source_dir/build-package
output=$PWD
deps=yes
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    --output) output=$(realpath -m "$2"); shift 2 ;;
    --no-deps) deps=no; shift ;;
    *) echo "package.sh: unknown argument $1; see the first lines of $0 for its arguments" >&2; exit 64 ;;
  esac
done

[ "$deps" = yes ] && bash "$source_dir/scripts/install-deps.sh"

# CMake takes CXXFLAGS and LDFLAGS from the environment on a first configure;
# it has no CPPFLAGS, which carry _FORTIFY_SOURCE.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
export CXXFLAGS="$CPPFLAGS $CXXFLAGS"

cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTWINSWEEP_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/twinsweep_*.deb
(cd "$build" && cpack -G DEB)
mkdir -p "$output"
for deb in "$build"/twinsweep_*.deb; do
  cp "$deb" "$output/"
  echo "Built $output/$(basename "$deb")"
done
