#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, test and run Vexa Screen Recorder.
# Idempotent; runs as root (or through sudo) without a terminal.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ccache
  libavcodec-dev libavformat-dev libavfilter-dev libavdevice-dev
  libavutil-dev libswscale-dev libswresample-dev libyuv-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-wayland
  libx11-dev libxext-dev libxfixes-dev libxtst-dev libxdamage-dev libxrandr-dev
  libpulse-dev
  libglib2.0-dev libpipewire-0.3-dev libwayland-dev
  xvfb x11-utils x11-xserver-utils xdotool pulseaudio pulseaudio-utils
  mediainfo locales
  fonts-wqy-microhei   # Chinese and Japanese glyphs for the translated windows
  qt6-translations-l10n   # the toolkit's own dialogs in the chosen language
  librsvg2-bin   # renders the icon's PNG sizes at build time
  dpkg-dev file desktop-file-utils appstream man-db   # the Debian package and its checks
  trayer   # a system tray for the tray icon's window tests
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
)

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=(sudo -n); else
    echo "setup-deps: must run as root (or with sudo)" >&2; exit 1; fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup-deps: all packages present"
else
  echo "setup-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=900 update -q
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi

# The headless Wayland desktop of the Wayland suites (scripts/wayland-env.sh).
bash "$(dirname "$0")/setup-wayland.sh"
