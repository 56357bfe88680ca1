#!/usr/bin/env bash
# Renders the manual page with every warning on, as man-db and lintian do, and
# fails on any warning: man --warnings (groff -ww) at 80 columns, and groff
# itself.
set -euo pipefail
page=$1

missing=()
for program in man groff; do command -v "$program" >/dev/null || missing+=("$program"); done
if [ ${#missing[@]} -gt 0 ]; then
  why="cannot render the manual page: ${missing[*]} missing (Debian's man-db and groff-base; scripts/install-deps.sh installs them)"
  if [ -n "${CI:-}" ]; then echo "FAILED: $why" >&2; exit 1; fi
  echo "SKIPPED: $why"
  exit 77
fi

status=0
check() {
  local what=$1; shift
  local warnings
  warnings=$("$@" 2>&1 >/dev/null) || { echo "FAILED: $what ended with an error:" >&2; echo "$warnings" >&2; status=1; return; }
  if [ -n "$warnings" ]; then
    echo "FAILED: $what warned:" >&2
    echo "$warnings" >&2
    status=1
  fi
}
check "man --warnings" env LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page"
check "groff -man -ww" groff -man -ww -z "$page"
# The page must not be empty of its sections either.
rendered=$(env LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS SETTING MESSAGES "RESTORE FILE" "EXIT STATUS" ENVIRONMENT FILES \
  EXAMPLES; do
  grep -qx "$section" <<<"$rendered" || { echo "FAILED: no section $section in the rendered page" >&2; status=1; }
done
[ $status -eq 0 ] && echo "The manual page renders without warnings."
exit $status
