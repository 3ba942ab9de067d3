#!/usr/bin/env bash
# Checks the Debian package as a user gets it: builds it (scripts/package.sh),
# installs it with apt-get, records two seconds with the installed
# /usr/bin/vexarec in the private test environment, checks the manual page,
# the desktop entry and the AppStream metainfo, and removes the package again.
# Runs as root (or through sudo). Exit status 0 when every check passed.
#
#   scripts/package-check.sh [PACKAGE.deb]     (default: build it first)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo -n); fi

deb=${1:-}
if [ -z "$deb" ]; then
  deb=$(bash scripts/package.sh) || { echo "package-check: building the package failed" >&2; exit 1; }
fi
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
work=$(mktemp -d /tmp/vexa-package-check.XXXXXX)
failures=0
fail() { echo "package-check: FAILED: $*" >&2; failures=$((failures + 1)); }
pass() { echo "package-check: ok: $*"; }

remove_package() {
  if dpkg-query -W -f='${Status}' vexa-screen-recorder 2>/dev/null | grep -q 'install ok installed'; then
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -q \
      vexa-screen-recorder >"$work/remove.log" 2>&1
  fi
}
cleanup() { remove_package; rm -rf "$work"; }
trap cleanup EXIT

echo "package-check: $deb"
dpkg-deb --info "$deb"
if ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q \
     --no-install-recommends "$deb" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "package-check: FAILED: apt-get install $deb" >&2
  exit 1
fi
pass "installed with apt-get"

for program in /usr/bin/vexa-screen-recorder /usr/bin/vexarec /usr/bin/vexaenc; do
  [ -x "$program" ] && "$program" --version | head -1 | grep -q "(Vexa Screen Recorder)" \
    && pass "$program --version" || fail "$program is missing or has no --version"
done

# The first recording of the installed recorder: 2 s of the private display
# with the null sink's sound.
mkdir -p "$work/out"
if scripts/test-env.sh /usr/bin/vexarec --settings "$work/vexa.ini" --region 0,0,320x240 --format mkv \
     --fps 15 --length 2 --sound --no-sound-answer yes --output-dir "$work/out" --quiet >"$work/rec.log" 2>&1; then
  file=$(ls "$work/out"/*.mkv 2>/dev/null | head -1)
  if [ -n "$file" ] && [ -s "$file" ]; then
    duration=$(mediainfo --Inform='General;%Duration%' "$file")
    video=$(mediainfo --Inform='Video;%Width%x%Height%' "$file")
    if [ "${duration%.*}" -ge 1500 ] 2>/dev/null && [ "$video" = 320x240 ]; then
      pass "/usr/bin/vexarec recorded $(basename "$file"): $video, ${duration} ms"
    else
      fail "the recording $file is ${video:-without picture}, ${duration:-no} ms long"
    fi
  else
    fail "/usr/bin/vexarec left no file in $work/out"
  fi
else
  cat "$work/rec.log" >&2
  fail "/usr/bin/vexarec could not record"
fi

for page in vexarec vexaenc vexa-screen-recorder; do
  where=$(man -w "$page" 2>/dev/null) && pass "man -w $page: $where" || fail "man -w $page finds no page"
done
desktop=/usr/share/applications/org.vexa.ScreenRecorder.desktop
desktop-file-validate "$desktop" && pass "desktop-file-validate $desktop" || fail "desktop-file-validate $desktop"
metainfo=/usr/share/metainfo/org.vexa.ScreenRecorder.metainfo.xml
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 \
  && pass "appstreamcli validate $metainfo" || { cat "$work/appstream.log" >&2; fail "appstreamcli validate $metainfo"; }
for file in /usr/share/icons/hicolor/scalable/apps/org.vexa.ScreenRecorder.svg \
            /usr/share/icons/hicolor/48x48/apps/org.vexa.ScreenRecorder.png \
            /usr/share/bash-completion/completions/vexarec \
            /usr/share/doc/vexa-screen-recorder/README.md /usr/share/doc/vexa-screen-recorder/copyright \
            /usr/share/vexa-screen-recorder/language/Japanese.ini \
            /usr/share/vexa-screen-recorder/presets/screen-h264.preset; do
  [ -s "$file" ] && pass "$file" || fail "$file is missing"
done
[ "$(ls /usr/share/vexa-screen-recorder/language/*.ini | wc -l)" -eq "$(ls language/*.ini | wc -l)" ] \
  && pass "every language file" || fail "language files missing from the package"

remove_package
if dpkg-query -W -f='${Status}' vexa-screen-recorder 2>/dev/null | grep -q 'installed'; then
  fail "the package is still installed after removal"
else
  left=$(find /usr/bin/vexarec /usr/share/vexa-screen-recorder /usr/share/doc/vexa-screen-recorder 2>/dev/null)
  [ -z "$left" ] && pass "removed cleanly" || fail "left behind after removal: $left"
fi

if [ "$failures" -ne 0 ]; then echo "package-check: $failures check(s) failed" >&2; exit 1; fi
echo "package-check: all checks passed"
