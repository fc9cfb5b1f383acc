#!/usr/bin/env bash
# Installs the build into a temporary prefix, runs the installed agent under Xvfb, uninstalls
# and finds no file of ours left. Usage: check-install.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d)"
xvfb_pid=""
bus_pid=""
prefs_pid=""
cleanup() {
  if [ -n "$prefs_pid" ]; then kill "$prefs_pid" 2>/dev/null || true; wait "$prefs_pid" 2>/dev/null || true; fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/pellum/Pellum.prefPane/Contents/Info.plist \
         lib/pellum/Pellum.prefPane/Contents/Resources/Pellum_bg.app/Contents/MacOS/Pellum_bg \
         lib/pellum/Pellum.prefPane/Contents/Resources/Pellum_bg.app/Contents/Resources/MainMenu.interface \
         bin/pellum-preferences lib/pellum/Pellum.prefPane/Contents/MacOS/Pellum \
         share/applications/pellum.desktop share/icons/hicolor/scalable/apps/pellum.svg \
         share/icons/hicolor/48x48/apps/pellum.png share/man/man1/Pellum_bg.1 \
         share/man/man1/pellum-preferences.1 share/doc/pellum/user-guide.md; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done

# The installed agent runs from its installed bundle until asked to stop.
read -r display < <(Xvfb -displayfd 1 -nolisten tcp -screen 0 800x600x24 2>/dev/null & echo $! > "$work/xvfb.pid")
xvfb_pid="$(cat "$work/xvfb.pid")"
export PELLUM_DEFAULTS_DIR="$work/defaults"
DISPLAY=":$display" "$prefix/lib/pellum/Pellum.prefPane/Contents/Resources/Pellum_bg.app/Contents/MacOS/Pellum_bg" \
  2>"$work/agent.log" &
agent=$!
sleep 1
kill -TERM "$agent"
status=0
wait "$agent" || status=$?
[ "$status" -eq 0 ] || { echo "installed agent exited $status"; cat "$work/agent.log"; exit 1; }

# The menu entry's command opens the preferences window from the installed files.
exec_line="$(sed -n 's/^Exec=//p' "$prefix/share/applications/pellum.desktop")"
read -r bus_address bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | tr '\n' ' '; echo)
DISPLAY=":$display" DBUS_SESSION_BUS_ADDRESS="$bus_address" PATH="$prefix/bin:$PATH" \
  XDG_CONFIG_HOME="$work/config" $exec_line 2>"$work/prefs.log" &
prefs_pid=$!
shown=0
for _ in $(seq 100); do
  if xwininfo -display ":$display" -root -tree 2>/dev/null | grep -q '"Pellum"'; then shown=1; break; fi
  kill -0 "$prefs_pid" 2>/dev/null || break
  sleep 0.1
done
[ "$shown" -eq 1 ] || { echo "the installed preferences window did not appear"; cat "$work/prefs.log"; exit 1; }
kill -TERM "$prefs_pid"; wait "$prefs_pid" 2>/dev/null || true; prefs_pid=""

# Installing again over the same prefix, then uninstalling, leaves no file behind.
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --build "$build" --target uninstall >/dev/null
left="$(find "$prefix" -type f -o -type l)"
[ -z "$left" ] || { echo "left after uninstall:"; echo "$left"; exit 1; }
[ ! -e "$prefix/lib/pellum" ] || { echo "lib/pellum left after uninstall"; exit 1; }
echo "install layout, installed agent and uninstall: ok"
