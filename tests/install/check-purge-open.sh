#!/usr/bin/env bash
# scripts/uninstall --purge with the preferences window open and its agent running, as a user
# who uninstalls from a terminal of the same desktop would: afterwards nothing of Pellum runs and
# the settings are gone, also a moment later (a window that outlived the purge wrote them
# again). Runs in the HOME the test runner gives it. Usage: check-purge-open.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
for tool in Xvfb dbus-daemon xwininfo; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
case "${PELLUM_TEST_RUN:-}" in
  "") echo "skipped: needs a HOME of its own (run it through tests/support/isolated-test)"; exit 77 ;;
esac
work="$(mktemp -d)"
xvfb_pid=""
bus_pid=""
cleanup() {
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*"; exit 1; }

# Installed as scripts/run installs: under ~/.local, with the record that scripts/uninstall reads.
prefix="$HOME/.local"
config="${XDG_CONFIG_HOME:-$HOME/.config}"
cmake --install "$build" --prefix "$prefix" >/dev/null
cp "$build/install_manifest.txt" "$prefix/lib/pellum/install-manifest.txt"
echo "$prefix/lib/pellum/install-manifest.txt" >>"$prefix/lib/pellum/install-manifest.txt"

read -r display < <(Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24 2>/dev/null & echo $! > "$work/xvfb.pid")
xvfb_pid="$(cat "$work/xvfb.pid")"
read -r bus_address bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | tr '\n' ' '; echo)
export DISPLAY=":$display" DBUS_SESSION_BUS_ADDRESS="$bus_address" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1

# The programs of this install that run, by their ids.
installed() {
  local entry
  for entry in /proc/[0-9]*; do
    for program in "$prefix/bin/pellum-preferences" "$prefix/lib/pellum/Pellum.prefPane/Contents/Resources/Pellum_bg.app/Contents/MacOS/Pellum_bg"; do
      [ "$entry/exe" -ef "$program" ] && echo "${entry#/proc/}"
    done
  done 2>/dev/null || true
}
# The window starts its agent where none runs.
"$prefix/bin/pellum-preferences" 2>"$work/prefs.log" &
prefs=$!
window=""
for _ in $(seq 100); do
  window="$(xwininfo -root -tree 2>/dev/null | awk '/"Pellum": \(/ { print $1; exit }')"
  [ -z "$window" ] || break
  sleep 0.1
done
[ -n "$window" ] || { cat "$work/prefs.log"; fail "the preferences window did not appear"; }
for _ in $(seq 100); do [ "$(installed | wc -l)" -ge 2 ] && break; sleep 0.1; done
[ "$(installed | wc -l)" -ge 2 ] || { "$prefix/bin/Pellum_bg" 2>"$work/agent.log" & }
for _ in $(seq 100); do [ "$(installed | wc -l)" -ge 2 ] && break; sleep 0.1; done
[ "$(installed | wc -l)" -ge 2 ] || fail "the window and its agent do not both run: $(installed)"
# The window has shown the agent's state, and the settings are on disk.
for _ in $(seq 100); do [ -e "$config/pellum" ] && break; sleep 0.1; done
[ -e "$config/pellum" ] || fail "no settings were written before the uninstall: $(find "$HOME")"

running="$(installed)"
"$source_dir/scripts/uninstall" --purge >"$work/uninstall.log" 2>&1 ||
  { cat "$work/uninstall.log"; fail "scripts/uninstall --purge failed"; }
# Not killed by this test: the window and the agent were ended by scripts/uninstall.
for _ in $(seq 50); do
  still=""
  for pid in $running; do kill -0 "$pid" 2>/dev/null && still="$still $pid"; done
  [ -n "$still" ] || break
  sleep 0.1
done
[ -z "$still" ] || { kill -KILL $still; fail "still running after the uninstall:$still"; }
wait "$prefs" 2>/dev/null || true
sleep 1
[ ! -e "$config/pellum" ] || fail "the settings are back after --purge: $(find "$config/pellum")"
[ ! -e "$prefix/bin/pellum-preferences" ] || fail "the install is still there"
echo "scripts/uninstall --purge with the window open: ok"
