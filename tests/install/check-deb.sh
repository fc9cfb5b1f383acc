#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg, runs the installed agent under Xvfb and
# removes the package again, checking that none of its files is left. Needs root (exit 77,
# skipped, otherwise). Usage: check-deb.sh BUILD_DIR
set -euo pipefail
# dpkg needs the system folders on PATH, which a minimal environment may lack.
export PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
build="$(cd "$1" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "skipped: dpkg needs root"; exit 77; }
if dpkg-query -W -f='${Status}' pellum 2>/dev/null | grep -q "install ok installed"; then
  echo "skipped: a pellum package is installed on this machine already"; exit 77
fi
work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  dpkg -r pellum >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null)
deb="$(ls "$work"/out/pellum_*.deb)"
info="$(dpkg-deb --info "$deb")"
grep -q "Depends:.*libglib2.0-0" <<<"$info" ||
  { echo "the package declares no library dependencies"; echo "$info"; exit 1; }
# The agent loads cairo itself when it first shows the ring at the pointer: no shlibdeps sees it.
grep -q "Depends:.*libcairo2" <<<"$info" ||
  { echo "the package does not depend on libcairo2, which the agent loads"; echo "$info"; exit 1; }
dpkg -i "$deb" >/dev/null
dpkg-query -L pellum > "$work/files"
agent=/usr/lib/pellum/Pellum.prefPane/Contents/Resources/Pellum_bg.app/Contents/MacOS/Pellum_bg
[ -x "$agent" ] || { echo "the package did not install the agent"; exit 1; }
[ "$(readlink -f /usr/bin/Pellum_bg)" = "$agent" ] || { echo "no /usr/bin/Pellum_bg link to the agent"; exit 1; }
out="$(PATH=/usr/bin:/bin Pellum_bg --version)"
grep -q "^Pellum_bg [0-9]" <<<"$out" || { echo "Pellum_bg --version from PATH printed: $out"; exit 1; }
# /usr/bin is on every PATH: the menu entry names its program plainly.
grep -qx "Exec=pellum-preferences" /usr/share/applications/pellum.desktop ||
  { echo "the packaged menu entry does not run pellum-preferences from PATH"; exit 1; }

read -r display < <(Xvfb -displayfd 1 -nolisten tcp -screen 0 800x600x24 2>/dev/null & echo $! > "$work/xvfb.pid")
xvfb_pid="$(cat "$work/xvfb.pid")"
PELLUM_DEFAULTS_DIR="$work/defaults" DISPLAY=":$display" "$agent" 2>"$work/agent.log" &
pid=$!
sleep 1
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "the packaged agent exited $status"; cat "$work/agent.log"; exit 1; }

dpkg -r pellum >/dev/null
while read -r f; do
  if [ -f "$f" ] || [ -L "$f" ]; then echo "left after removal: $f"; exit 1; fi
done < "$work/files"
[ ! -e /usr/lib/pellum ] || { echo "/usr/lib/pellum left after removal"; exit 1; }
echo "package install, packaged agent and removal: ok"
