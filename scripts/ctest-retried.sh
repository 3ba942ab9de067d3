#!/usr/bin/env bash
# Names the suites of a ctest log (run with --repeat until-pass:N) that did
# not pass at their first run, one line, separated by blanks; "none" when
# every suite passed at once.
#
#   scripts/ctest-retried.sh CTEST-LOG
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 CTEST-LOG" >&2; exit 2; }
names=$(sed -nE 's/.*Test +#[0-9]+: ([^ ]+) .*\*\*\*.*/\1/p' "$1" | sort -u | tr '\n' ' ')
names=${names% }
echo "${names:-none}"
