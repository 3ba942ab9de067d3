#!/usr/bin/env bash
# Compares the options a program's --help lists with the options its manual
# page describes in OPTIONS (each ".TP" entry's first line): both lists must
# be the same. A new option documented in one place only fails here. The
# first line of --version names the version of the page's header.
#
#   man-options.sh PROGRAM MANPAGE.1
set -uo pipefail
program=$1
page=$2

# --help: lines indented by two spaces that begin with an option, e.g.
# "  -h, --help   ..." or "  --sound, --no-sound   ...".
help_options=$("$program" --help | grep -E '^  -' | sed -E 's/^  //; s/ {2,}.*$//' |
  grep -oE '(^|[ ,])--?[a-z][a-z-]*' | sed -E 's/^[ ,]//' | sort -u)

# The manual: the tags of the entries in the OPTIONS section, roff escapes
# ("\-") removed; the arguments after the options are not options.
man_options=$(awk '/^\.SH /{inside=($2=="OPTIONS")} inside' "$page" | awk 'tag{print; tag=0} /^\.TP/{tag=1}' |
  sed -E 's/\\-/-/g; s/"//g' | sed -E 's/^\.[A-Z]+ //' |
  grep -oE '(^|[ ,])--?[a-z][a-z-]*' | sed -E 's/^[ ,]//' | sort -u)

if [ -z "$help_options" ]; then echo "$program --help lists no option" >&2; exit 1; fi
if [ "$help_options" != "$man_options" ]; then
  echo "The options of $program --help and of $(basename "$page") differ:" >&2
  diff <(echo "$help_options") <(echo "$man_options") | sed 's/^</  only in --help:/; s/^>/  only in the manual:/' | grep only >&2
  exit 1
fi
# --version in GNU style, naming the version the page was written for.
name=$(basename "$page" .1)
version=$("$program" --version | head -1 | sed -nE "s/^$name \(Vexa Screen Recorder\) ([0-9][0-9.]*)\$/\1/p")
page_version=$(grep -m1 '^\.TH' "$page" | grep -oE 'Vexa Screen Recorder [0-9][0-9.]*' | awk '{print $4}')
if [ -z "$version" ] || [ "$version" != "$page_version" ]; then
  echo "$program --version says \"$("$program" --version | head -1)\"; the page is for version ${page_version:-none}" >&2
  exit 1
fi
echo "$(basename "$page"): version $version, the same $(echo "$help_options" | wc -l) options as $program --help"
