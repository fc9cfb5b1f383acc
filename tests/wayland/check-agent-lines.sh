#!/usr/bin/env bash
# The agent in a Wayland session without X11, on each desktop it knows: one line that names what
# it lacks there, and status 1; elsewhere the general line.
# Usage: check-agent-lines.sh PELLUM_BG
set -uo pipefail
agent="$1"
fail() { echo "$*"; exit 1; }
# A runtime folder of its own and no session bus: the agent's claim touches nobody else's.
runtime="$(mktemp -d)"
trap 'rm -rf "$runtime"' EXIT
check() {
  local expect="$1"
  shift
  out="$(env -u DISPLAY -u SWAYSOCK -u XDG_CURRENT_DESKTOP -u DBUS_SESSION_BUS_ADDRESS \
    XDG_RUNTIME_DIR="$runtime" XDG_SESSION_TYPE=wayland "$@" "$agent" 2>&1)"
  status=$?
  [ $status -eq 1 ] || fail "$*: answered $status"
  [ "$(wc -l <<<"$out")" -eq 1 ] || fail "$*: more than one line: $out"
  grep -q "$expect" <<<"$out" || fail "$*: no \"$expect\" in: $out"
}
# On a wlroots desktop the agent runs; here it cannot reach the compositor, and says so.
check "Cannot reach the compositor's IPC" SWAYSOCK=/nonexistent/sway.sock
check "GNOME Shell extension" XDG_CURRENT_DESKTOP=ubuntu:GNOME
check "KWin script" XDG_CURRENT_DESKTOP=KDE
check "Wayland session without X11 access. Pellum needs an X11" XDG_CURRENT_DESKTOP=Hyprland
echo "agent lines on Wayland: ok"
