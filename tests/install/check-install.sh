#!/usr/bin/env bash
# Installs the build into a temporary prefix, runs the installed agent under Xvfb from the link
# on PATH, opens the menu entry with gio and a PATH that lacks the prefix, uninstalls and finds
# no file of ours left. Usage: check-install.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d)"
xvfb_pid=""
bus_pid=""
prefs_pid=""
cleanup() {
  if [ -n "$prefs_pid" ]; then kill "$prefs_pid" 2>/dev/null || true; fi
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
         lib/pellum/Pellum.prefPane/Contents/Resources/Readme.html \
         bin/pellum-preferences bin/Pellum_bg lib/pellum/Pellum.prefPane/Contents/MacOS/Pellum \
         share/applications/pellum.desktop share/icons/hicolor/scalable/apps/pellum.svg \
         share/icons/hicolor/48x48/apps/pellum.png share/man/man1/Pellum_bg.1 \
         share/man/man1/pellum-preferences.1 share/doc/pellum/user-guide.md; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done

# The agent's link is relative, so that it holds under DESTDIR and in the package.
case "$(readlink "$prefix/bin/Pellum_bg")" in
  /*) echo "bin/Pellum_bg is not a relative link: $(readlink "$prefix/bin/Pellum_bg")"; exit 1 ;;
esac
out="$(PATH="$prefix/bin:/usr/bin:/bin" Pellum_bg --version)"
grep -q "^Pellum_bg [0-9]" <<<"$out" || { echo "Pellum_bg --version from PATH printed: $out"; exit 1; }

# Outside /usr and /usr/local the menu entry names its program by its full path.
entry="$prefix/share/applications/pellum.desktop"
for key in Exec TryExec; do
  grep -qx "$key=$prefix/bin/pellum-preferences" "$entry" || { echo "$key is not absolute:"; cat "$entry"; exit 1; }
done
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi

# The installed agent runs, started through its link, until asked to stop.
read -r display < <(Xvfb -displayfd 1 -nolisten tcp -screen 0 800x600x24 2>/dev/null & echo $! > "$work/xvfb.pid")
xvfb_pid="$(cat "$work/xvfb.pid")"
export PELLUM_DEFAULTS_DIR="$work/defaults"
DISPLAY=":$display" "$prefix/bin/Pellum_bg" 2>"$work/agent.log" &
agent=$!
sleep 1
kill -TERM "$agent"
status=0
wait "$agent" || status=$?
[ "$status" -eq 0 ] || { echo "installed agent exited $status"; cat "$work/agent.log"; exit 1; }

# GIO opens the menu entry with a PATH that lacks the prefix, as on a first login after the
# install; the window's process is known by the _NET_WM_PID of its window.
read -r bus_address bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | tr '\n' ' '; echo)
DISPLAY=":$display" DBUS_SESSION_BUS_ADDRESS="$bus_address" PATH=/usr/bin:/bin \
  XDG_CONFIG_HOME="$work/config" gio launch "$entry" 2>"$work/prefs.log" ||
  { echo "gio launch of the installed entry failed"; cat "$work/prefs.log"; exit 1; }
window=""
for _ in $(seq 100); do
  window="$(xwininfo -display ":$display" -root -tree 2>/dev/null | awk '/"Pellum": \(/ { print $1; exit }')"
  [ -z "$window" ] || break
  sleep 0.1
done
[ -n "$window" ] || { echo "the installed preferences window did not appear"; cat "$work/prefs.log"; exit 1; }
prefs_pid="$(xprop -display ":$display" -id "$window" _NET_WM_PID | awk '{ print $3 }')"
[ -n "$prefs_pid" ] && [ "$(readlink "/proc/$prefs_pid/exe")" = "$prefix/bin/pellum-preferences" ] ||
  { echo "the window is not the installed program's: pid $prefs_pid"; exit 1; }
kill -TERM "$prefs_pid"
for _ in $(seq 50); do kill -0 "$prefs_pid" 2>/dev/null || break; sleep 0.1; done
prefs_pid=""

# Installing again over the same prefix, then uninstalling, leaves no file behind.
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --build "$build" --target uninstall >/dev/null
left="$(find "$prefix" -type f -o -type l)"
[ -z "$left" ] || { echo "left after uninstall:"; echo "$left"; exit 1; }
[ ! -e "$prefix/lib/pellum" ] || { echo "lib/pellum left after uninstall"; exit 1; }
echo "install layout, installed agent and uninstall: ok"
