#!/usr/bin/env bash
# The agent in a Wayland session without X11, on each desktop it knows: one line that names what
# it lacks there, and status 1; elsewhere the general line.
# Usage: check-agent-lines.sh PELLUM_BG
set -uo pipefail
agent="$1"
fail() { echo "$*"; exit 1; }
check() {
  local expect="$1"
  shift
  out="$(env -u DISPLAY -u SWAYSOCK -u XDG_CURRENT_DESKTOP XDG_SESSION_TYPE=wayland "$@" "$agent" 2>&1)"
  status=$?
  [ $status -eq 1 ] || fail "$*: answered $status"
  [ "$(wc -l <<<"$out")" -eq 1 ] || fail "$*: more than one line: $out"
  grep -q "$expect" <<<"$out" || fail "$*: no \"$expect\" in: $out"
}
check "wlroots Wayland session" SWAYSOCK=/nonexistent/sway.sock
check "GNOME Shell extension" XDG_CURRENT_DESKTOP=ubuntu:GNOME
check "KWin script" XDG_CURRENT_DESKTOP=KDE
check "Wayland session without X11 access. Pellum needs an X11" XDG_CURRENT_DESKTOP=Hyprland
echo "agent lines on Wayland: ok"
