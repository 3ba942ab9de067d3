#!/usr/bin/env bash
# The bash completion of vexarec: it offers exactly the options that
# vexarec --help lists, and the values of the options that take a fixed set.
#
#   completion.sh VEXAREC COMPLETION-FILE
set -uo pipefail
program=$1
# shellcheck source=/dev/null
source "$2"

complete_words() {  # the words typed so far; prints the offers, sorted
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _vexarec
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

status=0
help_options=$("$program" --help | grep -E '^  -' | sed -E 's/^  //; s/ {2,}.*$//' |
  grep -oE '(^|[ ,])--[a-z][a-z-]*' | sed -E 's/^[ ,]//' | sort -u)
offered=$(complete_words vexarec --)
if [ "$help_options" != "$offered" ]; then
  echo "vexarec -- offers other options than --help lists:" >&2
  diff <(echo "$help_options") <(echo "$offered") >&2
  status=1
fi

while IFS='|' read -r typed expected; do
  read -r -a words <<<"$typed"
  [[ $typed == *" " ]] && words+=("")  # a new, empty word after the space
  got=$(complete_words vexarec "${words[@]}" | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" != "$expected" ]; then
    echo "vexarec $typed: offered \"$got\", expected \"$expected\"" >&2
    status=1
  fi
done <<'CASES'
--format m|mkv mp4
--fps 2|20 23.97 24 25 29.97
--no-sound-answer |ask no yes
--loglevel w|warning
--no-s|--no-sound --no-sound-answer
--region 1|
CASES
[ $status -eq 0 ] && echo "vexarec completion: the options of --help and the values of its lists"
exit $status
