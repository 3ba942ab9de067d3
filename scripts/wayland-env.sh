#!/usr/bin/env bash
# Runs a command on a private headless Wayland desktop with the screen-cast
# portal: a D-Bus session bus of its own, sway (headless back end, software
# renderer), PipeWire with WirePlumber, xdg-desktop-portal and the patched
# xdg-desktop-portal-wlr of scripts/setup-wayland.sh. Everything it starts is
# stopped when the command ends, whatever happens (Ctrl+C too); a running
# desktop is never touched. The command's exit status is returned.
#
#   scripts/wayland-env.sh [--size WxH] [--max-fps N] [--] COMMAND [ARGS...]
#       --size     the first output's mode (default 1280x720, or VEXA_WAYLAND_SIZE)
#       --max-fps  the portal's frame-rate cap (default 0: none but the output's rate, as
#                  the portal ships; a cap of the recording's rate loses pictures shown
#                  a refresh late)
#   scripts/wayland-env.sh --control start|stop|restart sway|portal-backend|portal|pipewire
#       from inside the command: stops or (re)starts one part of the running
#       desktop (sway restarts the portal back end with it, as a session would);
#       a stopped portal or back end stays away until started (the bus does not
#       start it on demand meanwhile)
#   scripts/wayland-env.sh --check
#       says why the desktop cannot start here (exit 77), or nothing (exit 0)
#
# The command gets WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
# SWAYSOCK, XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=sway,
# VEXA_WAYLAND_ENV=1, VEXA_WAYLAND_DIR (the desktop's folder), VEXA_WAYLAND_CONTROL
# (this script) and VEXA_WAYLAND_OUTPUT (the first output's name). DISPLAY is
# unset (the session has no X server); the caller's is kept in VEXA_X11_DISPLAY.
# PULSE_SERVER and the rest of the caller's environment pass through, so the
# private PulseAudio of scripts/test-env.sh stays the sound server.
#
# sway refuses to run as root. Run as root, the compositor alone runs as the
# unprivileged user vexa-wayland (VEXA_WAYLAND_USER; made by
# scripts/setup-deps.sh) in a runtime folder of its own; the bus, PipeWire,
# the portals and the command stay root's, so the command reaches files below
# private folders and the PulseAudio of the test environment as before, and
# the portal recognises it as a host program of the bus's own user. Root
# passes the compositor's socket permissions: its Wayland and IPC sockets are
# linked into the command's runtime folder.
#
# When a part is missing (packages, the patched portal, the user) the command
# is not run: the reason is printed and the exit status is 77 (CTest's skip),
# or 1 when VEXA_WAYLAND_REQUIRED=1 (the test scripts on a set-up machine).
set -uo pipefail

self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
scripts=$(dirname "$self")
SKIP=77

wl_user=${VEXA_WAYLAND_USER:-vexa-wayland}
portal=/usr/libexec/xdg-desktop-portal
permission_store=/usr/libexec/xdg-permission-store

# --- what the desktop needs ----------------------------------------------------

xdpw_binary() {
  if [ -n "${VEXA_XDPW:-}" ]; then echo "$VEXA_XDPW"; else bash "$scripts/setup-wayland.sh" --print-xdpw; fi
}

# Prints why the desktop cannot start here; nothing when it can.
missing_reason() {
  local c missing=()
  for c in sway swaymsg grim dbus-daemon dbus-send pipewire wireplumber setpriv; do
    command -v "$c" >/dev/null 2>&1 || missing+=("$c")
  done
  [ -x "$portal" ] || missing+=("$portal")
  if [ ${#missing[@]} -gt 0 ]; then
    echo "missing ${missing[*]} (install with scripts/setup-deps.sh)"; return
  fi
  local xdpw
  xdpw=$(xdpw_binary)
  if [ -z "$xdpw" ] || [ ! -x "$xdpw" ]; then
    echo "no patched xdg-desktop-portal-wlr built for this machine (scripts/setup-deps.sh builds it)"; return
  fi
  if [ "$(id -u)" -eq 0 ] && ! getent passwd "$wl_user" >/dev/null; then
    echo "running as root, and there is no user $wl_user to run sway (which refuses root; scripts/setup-deps.sh adds it)"
  fi
}

# --- the parts ------------------------------------------------------------------
# State lives in $dir: run/ (the command's runtime folder: bus, PipeWire,
# links to the compositor's sockets), sway/ (the compositor's runtime folder
# and home), config/, logs/, pid/<part>.

wait_for() {  # wait_for SECONDS COMMAND...: polls every 50 ms
  local n=$(($1 * 20))
  shift
  until "$@" >/dev/null 2>&1; do
    n=$((n - 1))
    [ $n -le 0 ] && return 1
    sleep 0.05
  done
}

has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

alive() { [ -f "$dir/pid/$1" ] && kill -0 "$(cat "$dir/pid/$1")" 2>/dev/null; }

fail_start() {
  echo "wayland-env: $1" >&2
  [ -n "${2:-}" ] && [ -f "$dir/logs/$2" ] && tail -n 20 "$dir/logs/$2" >&2
  return 1
}

# The environment of the desktop's own programs (and, with the marker, of
# everything the command starts).
stack_env() {
  export XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/config XDG_DATA_HOME=$dir/home/.local/share \
    XDG_CACHE_HOME=$dir/home/.cache XDG_STATE_HOME=$dir/home/.local/state \
    XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus" WAYLAND_DISPLAY=wayland-vexa \
    SWAYSOCK=$dir/run/sway-ipc.sock VEXA_WAYLAND_DIR=$dir
  unset DISPLAY
}

write_configs() {
  local size=$1 max_fps=$2
  mkdir -p "$dir/run" "$dir/sway/run" "$dir/sway/home" "$dir/config/xdg-desktop-portal-wlr" \
    "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/bluetooth.lua.d" \
    "$dir/home/.local/share" "$dir/home/.cache" "$dir/logs" "$dir/pid" "$dir/dbus-services"
  chmod 0711 "$dir"
  chmod 0700 "$dir/run" "$dir/sway/run"

  cat >"$dir/sway/config" <<EOF
# The test desktop: one output, no borders or title bars (a window shows
# exactly its own pixels), no background program, no X server.
output HEADLESS-1 resolution $size position 0 0
swaybg_command -
xwayland disable
default_border none
default_floating_border none
focus_follows_mouse no
EOF

  # The output chooser: answers with the output a test chose (run/chooser-answer;
  # an empty answer declines) or HEADLESS-1, and counts the questions.
  cat >"$dir/chooser" <<EOF
#!/bin/sh
cat >/dev/null
echo asked >> "$dir/run/chooser-asked"
if [ -f "$dir/run/chooser-answer" ]; then cat "$dir/run/chooser-answer"; else echo HEADLESS-1; fi
EOF
  chmod 0755 "$dir/chooser"
  {
    echo "[screencast]"
    echo "chooser_type=dmenu"
    echo "chooser_cmd=$dir/chooser"
    [ "$max_fps" != 0 ] && echo "max_fps=$max_fps"
  } >"$dir/config/xdg-desktop-portal-wlr/config"

  # No sound cards, cameras or Bluetooth: this PipeWire carries screen casts only.
  printf 'alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n' \
    >"$dir/config/wireplumber/main.lua.d/90-vexa-test.lua"
  printf 'bluez_monitor.enabled = false\n' >"$dir/config/wireplumber/bluetooth.lua.d/90-vexa-test.lua"

  # The bus activates only the desktop's own services: the portal back end is
  # always the patched one.
  cat >"$dir/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/run/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/dbus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  mkdir -p "$dir/dbus-services-all"
  printf '[D-BUS Service]\nName=org.freedesktop.impl.portal.desktop.wlr\nExec=%s -l INFO\n' "$xdpw" \
    >"$dir/dbus-services-all/org.freedesktop.impl.portal.desktop.wlr.service"
  printf '[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=%s\n' "$portal" \
    >"$dir/dbus-services-all/org.freedesktop.portal.Desktop.service"
  if [ -x "$permission_store" ]; then
    printf '[D-BUS Service]\nName=org.freedesktop.impl.portal.PermissionStore\nExec=%s\n' "$permission_store" \
      >"$dir/dbus-services/org.freedesktop.impl.portal.PermissionStore.service"
  fi
  echo "$xdpw" >"$dir/xdpw-path"
  echo "$size" >"$dir/size"
}

start_bus() {
  : >"$dir/bus.address"
  dbus-daemon --config-file="$dir/dbus.conf" --nofork --print-address=3 3>"$dir/bus.address" \
    >"$dir/logs/dbus.log" 2>&1 &
  echo $! >"$dir/pid/bus"
  wait_for 10 test -s "$dir/bus.address" || fail_start "the session bus did not start" dbus.log
}

start_sway() {
  rm -f "$dir/run/wayland-vexa" "$dir/run/sway-ipc.sock"
  local runtime=$dir/sway/run
  local cmd=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$dir/sway/home" XDG_RUNTIME_DIR="$runtime"
             XDG_CONFIG_HOME="$dir/sway/home" VEXA_WAYLAND_DIR="$dir"
             WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=1
             sway -c "$dir/sway/config")
  if [ "$(id -u)" -eq 0 ]; then
    chown -R "$wl_user:" "$dir/sway"
    cmd=(setpriv --reuid="$wl_user" --regid="$(id -g "$wl_user")" --init-groups "${cmd[@]}")
  fi
  (cd / && exec "${cmd[@]}") >"$dir/logs/sway.log" 2>&1 &
  echo $! >"$dir/pid/sway"
  local socket ipc
  wait_for 10 compgen -G "$runtime/sway-ipc.*.sock" || fail_start "sway did not start" sway.log || return 1
  socket=$(cd "$runtime" && ls wayland-* 2>/dev/null | grep -v '\.lock$' | head -n 1)
  ipc=$(ls "$runtime"/sway-ipc.*.sock | head -n 1)
  [ -n "$socket" ] || { fail_start "sway made no Wayland socket" sway.log; return 1; }
  ln -sf "$runtime/$socket" "$dir/run/wayland-vexa"
  ln -sf "$ipc" "$dir/run/sway-ipc.sock"
  wait_for 10 swaymsg -t get_outputs || fail_start "sway does not answer on its IPC socket" sway.log
}

start_pipewire() {
  pipewire >"$dir/logs/pipewire.log" 2>&1 &
  echo $! >"$dir/pid/pipewire"
  wait_for 10 test -S "$dir/run/pipewire-0" || { fail_start "PipeWire did not start" pipewire.log; return 1; }
  wireplumber >"$dir/logs/wireplumber.log" 2>&1 &
  echo $! >"$dir/pid/wireplumber"
}

# A stopped portal stays away: the bus may not start it again on a call.
activatable() {  # activatable NAME yes|no
  local file=$dir/dbus-services/$1.service
  if [ "$2" = yes ]; then cp "$dir/dbus-services-all/$1.service" "$file"; else rm -f "$file"; fi
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ReloadConfig >/dev/null 2>&1
}

start_portal_backend() {
  "$(cat "$dir/xdpw-path")" -l "${VEXA_XDPW_LOG:-INFO}" >>"$dir/logs/xdpw.log" 2>&1 &
  echo $! >"$dir/pid/portal-backend"
  wait_for 10 has_owner org.freedesktop.impl.portal.desktop.wlr ||
    { fail_start "xdg-desktop-portal-wlr did not start" xdpw.log; return 1; }
  activatable org.freedesktop.impl.portal.desktop.wlr yes
}

start_portal() {
  "$portal" -v >>"$dir/logs/portal.log" 2>&1 &
  echo $! >"$dir/pid/portal"
  wait_for 10 has_owner org.freedesktop.portal.Desktop ||
    { fail_start "xdg-desktop-portal did not start" portal.log; return 1; }
  activatable org.freedesktop.portal.Desktop yes
}

# Ends one part: SIGTERM, up to 5 s, then SIGKILL.
stop_part() {
  local f=$dir/pid/$1 pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  rm -f "$f"
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null
  wait_for 2 bash -c "! kill -0 $pid"
}

start_part() {
  case $1 in
    sway) alive sway || start_sway || return 1
          # A portal back end outlives no compositor: it comes back with it.
          alive portal-backend || start_portal_backend ;;
    portal-backend) alive portal-backend || start_portal_backend ;;
    portal) alive portal || start_portal ;;
    pipewire) alive pipewire || start_pipewire ;;
    *) echo "wayland-env: no part '$1' (sway, portal-backend, portal, pipewire)" >&2; return 2 ;;
  esac
}

stop_named() {
  case $1 in
    # The portal back end outlives its compositor only as a name on the bus
    # that answers nothing: it gets two seconds to end by itself.
    sway) stop_part sway
          for _ in $(seq 1 40); do alive portal-backend || break; sleep 0.05; done
          stop_part portal-backend ;;
    portal-backend) activatable org.freedesktop.impl.portal.desktop.wlr no; stop_part portal-backend ;;
    portal) activatable org.freedesktop.portal.Desktop no; stop_part portal ;;
    pipewire) stop_part wireplumber; stop_part pipewire ;;
    *) echo "wayland-env: no part '$1' (sway, portal-backend, portal, pipewire)" >&2; return 2 ;;
  esac
}

# Everything that carries this desktop's marker: the parts, what the bus
# activated, what the command started and left behind.
stop_all() {
  local p
  for p in portal portal-backend wireplumber pipewire sway bus; do stop_part "$p"; done
  local me=$$ pid
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    [ "$pid" = "$me" ] && continue
    if tr '\0' '\n' 2>/dev/null <"$d/environ" | grep -qxF "VEXA_WAYLAND_DIR=$dir"; then
      kill -9 "$pid" 2>/dev/null
    fi
  done
}

# --- entry points ----------------------------------------------------------------

if [ "${1:-}" = --control ]; then
  [ $# -eq 3 ] || { echo "usage: $0 --control start|stop|restart PART" >&2; exit 2; }
  dir=${VEXA_WAYLAND_DIR:?--control works inside scripts/wayland-env.sh only}
  stack_env
  case $2 in
    start) start_part "$3" ;;
    stop) stop_named "$3" ;;
    restart) stop_named "$3" && start_part "$3" ;;
    *) echo "usage: $0 --control start|stop|restart PART" >&2; exit 2 ;;
  esac
  exit
fi

if [ "${1:-}" = --check ]; then
  reason=$(missing_reason)
  [ -z "$reason" ] && exit 0
  echo "$reason"
  exit $SKIP
fi

size=${VEXA_WAYLAND_SIZE:-1280x720}
max_fps=0
while [ $# -gt 0 ]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --max-fps) max_fps=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "wayland-env: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then echo "usage: $0 [--size WxH] [--max-fps N] [--] COMMAND [ARGS...]" >&2; exit 2; fi
[[ $size =~ ^[0-9]+x[0-9]+$ ]] || { echo "wayland-env: --size wants WxH, not $size" >&2; exit 2; }

reason=$(missing_reason)
if [ -n "$reason" ]; then
  echo "wayland-env: cannot start the Wayland test desktop: $reason" >&2
  [ "${VEXA_WAYLAND_REQUIRED:-0}" = 1 ] && exit 1
  exit $SKIP
fi
xdpw=$(xdpw_binary)

dir=$(mktemp -d "${TMPDIR:-/tmp}/vexa-wayland.XXXXXX")
x11_display=${DISPLAY:-}
cleanup() {
  trap '' INT TERM
  stop_all
  if [ "${VEXA_WAYLAND_KEEP_LOGS:-}" != "" ]; then
    mkdir -p "$VEXA_WAYLAND_KEEP_LOGS" && cp -r "$dir/logs/." "$VEXA_WAYLAND_KEEP_LOGS/"
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

write_configs "$size" "$max_fps"
stack_env
started=0
start_bus && start_sway && start_pipewire && start_portal_backend && start_portal && started=1
if [ $started -ne 1 ]; then
  echo "wayland-env: the Wayland test desktop did not start (logs above)" >&2
  exit 1
fi

export VEXA_WAYLAND_ENV=1 VEXA_WAYLAND_CONTROL=$self VEXA_WAYLAND_OUTPUT=HEADLESS-1
[ -n "$x11_display" ] && export VEXA_X11_DISPLAY=$x11_display
"$@"
