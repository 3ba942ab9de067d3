#!/usr/bin/env bash
# Set-up of the headless Wayland desktop the Wayland test suites and benches run
# on (scripts/wayland-env.sh): its Debian packages, the unprivileged user that
# runs the compositor when the tests run as root, and xdg-desktop-portal-wlr
# rebuilt from Debian's own source with scripts/wayland/xdpw-shm-formats.patch
# (the packaged build casts only from a compositor that offers GPU buffers).
# Idempotent; the rebuilt portal is cached outside the clone, keyed by the
# package version and the patch, so it is built once per machine.
#
#   scripts/setup-wayland.sh            packages, user, portal build
#   scripts/setup-wayland.sh --print-xdpw   the cached portal's path (empty if none)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
patch_file=$here/wayland/xdpw-shm-formats.patch
user_name=${VEXA_WAYLAND_USER:-vexa-wayland}

# Installed without recommends: pipewire's would bring pipewire-pulse, which
# takes the sound over from the tests' PulseAudio.
packages=(
  sway xdg-desktop-portal xdg-desktop-portal-wlr pipewire wireplumber dbus-daemon grim
  libwayland-dev wayland-protocols libpipewire-0.3-dev libglib2.0-dev
  meson ninja-build libinih-dev libgbm-dev libdrm-dev libsystemd-dev dpkg-dev patch
  gstreamer1.0-tools gstreamer1.0-pipewire gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-libav wf-recorder
)

xdpw_version() { dpkg-query -W -f='${Version}' xdg-desktop-portal-wlr 2>/dev/null; }

# The folder of the cached build for this version and patch: system-wide for
# root, the user's cache otherwise.
xdpw_cache_dirs() {
  local key
  key="$(xdpw_version)-$(sha256sum "$patch_file" | cut -c1-12)"
  [ "$(id -u)" -ne 0 ] && echo "${XDG_CACHE_HOME:-$HOME/.cache}/vexa-screen-recorder/xdpw-$key"
  echo "/var/cache/vexa-screen-recorder/xdpw-$key"
}

if [ "${1:-}" = --print-xdpw ]; then
  dpkg-query -W xdg-desktop-portal-wlr >/dev/null 2>&1 || exit 0
  for d in $(xdpw_cache_dirs); do
    if [ -x "$d/xdg-desktop-portal-wlr" ]; then echo "$d/xdg-desktop-portal-wlr"; break; fi
  done
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=(sudo -n); else
    echo "setup-wayland: must run as root (or with sudo)" >&2; exit 1; fi
fi
apt=(apt-get -o DPkg::Lock::Timeout=900)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-wayland: installing ${missing[*]}"
  "${SUDO[@]}" "${apt[@]}" update -q
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

# sway refuses to run as root: a root test run starts it as this user.
if ! getent passwd "$user_name" >/dev/null; then
  echo "setup-wayland: adding the system user $user_name (runs the test compositor)"
  "${SUDO[@]}" useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$user_name"
fi

# --- the patched portal --------------------------------------------------------
cache=$(xdpw_cache_dirs | head -1)
if [ -x "$cache/xdg-desktop-portal-wlr" ]; then
  echo "setup-wayland: patched xdg-desktop-portal-wlr in $cache"
  exit 0
fi
version=$(xdpw_version)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# deb-src lines for the machine's own Debian sources (one-line lists and
# deb822 files alike): the entries of this release's suites, turned into
# source entries, in a private apt state so the system's is left alone.
. /etc/os-release
codename=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
mkdir -p "$work/apt/lists/partial" "$work/apt/parts" "$work/src"
{
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v c="$codename" '
      $1 == "deb" {
        i = 2; opts = ""
        if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
        uri = $i; suite = $(i + 1)
        if (suite != c && suite !~ "^" c "-") next
        line = "deb-src" opts " " uri " " suite
        for (j = i + 2; j <= NF && $j !~ /^#/; j++) line = line " " $j
        print line
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v c="$codename" '
      function flush(   n, u, s, i, j, us, ss, opt) {
        if (types ~ /(^| )deb( |$)/ && enabled != "no") {
          opt = signed != "" ? " [signed-by=" signed "]" : ""
          n = split(uris, us, " "); split(suites, ss, " ")
          for (i = 1; i <= n; i++)
            for (j in ss)
              if (ss[j] == c || index(ss[j], c "-") == 1)
                print "deb-src" opt " " us[i] " " ss[j] " " comps
        }
        types = uris = suites = comps = signed = enabled = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, ""); v = $0
        if (key == "types") types = v
        else if (key == "uris") uris = v
        else if (key == "suites") suites = v
        else if (key == "components") comps = v
        else if (key == "signed-by" && v ~ /^\//) signed = v
        else if (key == "enabled") enabled = tolower(v)
      }
      END { flush() }' "$f"
  done
} > "$work/apt/sources.list"
if [ ! -s "$work/apt/sources.list" ]; then
  echo "setup-wayland: no Debian $codename entry in the apt sources to derive a deb-src entry from" >&2
  exit 1
fi
aptsrc=("${apt[@]}" -q -o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts="$work/apt/parts"
        -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
echo "setup-wayland: fetching the source of xdg-desktop-portal-wlr $version"
"${aptsrc[@]}" update >"$work/apt-update.log" 2>&1 || { cat "$work/apt-update.log" >&2; exit 1; }
(cd "$work/src" && "${aptsrc[@]}" source --download-only "xdg-desktop-portal-wlr=$version") >"$work/apt-source.log" 2>&1 ||
  { cat "$work/apt-source.log" >&2; exit 1; }
dpkg-source -x "$work"/src/*.dsc "$work/tree" >"$work/unpack.log" 2>&1 || { cat "$work/unpack.log" >&2; exit 1; }
patch -d "$work/tree" -p1 --forward < "$patch_file"
meson setup "$work/build" "$work/tree" --buildtype=release -Dman-pages=disabled -Dsystemd=disabled \
  >"$work/build.log" 2>&1 && ninja -C "$work/build" >>"$work/build.log" 2>&1 ||
  { tail -40 "$work/build.log" >&2; echo "setup-wayland: building xdg-desktop-portal-wlr failed" >&2; exit 1; }
mkdir -p "$cache"
install -m 0755 "$work/build/xdg-desktop-portal-wlr" "$cache/xdg-desktop-portal-wlr.new"
mv "$cache/xdg-desktop-portal-wlr.new" "$cache/xdg-desktop-portal-wlr"
echo "setup-wayland: built the patched xdg-desktop-portal-wlr into $cache"
