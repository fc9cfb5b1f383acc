#!/usr/bin/env bash
# Installs the build into a temporary prefix, runs the installed agent under Xvfb, uninstalls
# and finds no file of ours left. Usage: check-install.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/pellum/Pellum.prefPane/Contents/Info.plist \
         lib/pellum/Pellum.prefPane/Contents/Resources/Pellum_bg.app/Contents/MacOS/Pellum_bg \
         lib/pellum/Pellum.prefPane/Contents/Resources/Pellum_bg.app/Contents/Resources/MainMenu.interface \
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

# Installing again over the same prefix, then uninstalling, leaves no file behind.
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --build "$build" --target uninstall >/dev/null
left="$(find "$prefix" -type f -o -type l)"
[ -z "$left" ] || { echo "left after uninstall:"; echo "$left"; exit 1; }
[ ! -e "$prefix/lib/pellum" ] || { echo "lib/pellum left after uninstall"; exit 1; }
echo "install layout, installed agent and uninstall: ok"
