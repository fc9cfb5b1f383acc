#!/usr/bin/env bash
# scripts/run as a new user meets it: a normal user made for the test, a copy of the source tree,
# no display, and a PATH without ~/.local/bin. It must build, install under that user's ~/.local
# everything a full build installs, and exit 0 through the demo. scripts/uninstall then removes
# the install and what started it at login, keeping the settings and what belongs to others;
# --purge removes the settings too, and the home is as it was, file for file. Needs root to make
# the user (exit 77, skipped, otherwise). Usage: check-user-run.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
export PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
source_dir="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "skipped: making a user needs root"; exit 77; }
command -v useradd >/dev/null && command -v runuser >/dev/null ||
  { echo "skipped: useradd or runuser is missing"; exit 77; }

work="$(mktemp -d "${TMPDIR:-/tmp}/pellum-user-run.XXXXXX")"
chmod 755 "$work"
user="pellum-run-$$"
# A uid that no account here has and no process on the machine runs as: in a chroot the list of
# accounts is the root's own, and another root's processes may have any uid it has not given out.
# What then runs with this uid is this test's, and only that is ended.
taken="$( (awk '/^Uid:/ { print $2; print $3; print $4; print $5 }' /proc/[0-9]*/status 2>/dev/null
  getent passwd | cut -d: -f3) | sort -u)"
uid=""
for candidate in $(shuf -i 60000-64999 -n 100); do
  grep -qx "$candidate" <<<"$taken" || { uid="$candidate"; break; }
done
[ -n "$uid" ] || { echo "no free uid for the test user"; exit 1; }
made_user=0
# The user's processes, by id: those of this test's uid.
users_processes() { ps -o pid=,stat=,args= -u "$uid" 2>/dev/null | awk '$2 !~ /^Z/' || true; }
cleanup() {
  if [ $made_user -eq 1 ]; then
    # Whatever of the user's still runs is a fault, reported below; end it by its id.
    for pid in $(users_processes | awk '{ print $1 }'); do kill "$pid" 2>/dev/null || true; done
    userdel "$user" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*"; exit 1; }

home="$work/home"
useradd --uid "$uid" --home-dir "$home" --create-home --shell /bin/bash --user-group "$user"
made_user=1
as_user() {
  runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash \
    LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin ${PELLUM_TEST_RUN:+PELLUM_TEST_RUN="$PELLUM_TEST_RUN"} "$@"
}

# The user's own copy of the sources, without any build.
mkdir "$work/src"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/src" -xf -
chown -R "$user:" "$work/src"

# On a machine where nothing is installed, each of install-deps' lists comes as one complete
# apt-get line, and the tests' locale as a line of its own; dpkg-query and locale say so here.
mkdir "$work/bare"
printf '#!/bin/sh\nexit 1\n' > "$work/bare/dpkg-query"
printf '#!/bin/sh\necho C\necho POSIX\n' > "$work/bare/locale"
chmod 755 "$work/bare/dpkg-query" "$work/bare/locale"
for list in "" --test; do
  status=0
  out="$(as_user env PATH="$work/bare:/usr/bin:/bin" "$work/src/scripts/install-deps" $list 2>&1)" ||
    status=$?
  [ $status -eq 1 ] || fail "install-deps $list with nothing installed answered $status: $out"
  [ "$(grep -c 'apt-get install' <<<"$out")" -eq 1 ] || fail "install-deps $list: not one apt-get line: $out"
  grep -q "apt-get install .* cmake .*libgtk-3-dev" <<<"$out" || fail "install-deps $list: $out"
  if [ -z "$list" ]; then
    ! grep -q "imagemagick\|locale" <<<"$out" || fail "install-deps asks for what only the tests need: $out"
  else
    grep -q "apt-get install .* imagemagick" <<<"$out" || fail "install-deps --test: $out"
    [ "$(grep -c 'locale-gen' <<<"$out")" -eq 1 ] || fail "install-deps --test: no locale line: $out"
  fi
done

# What the home holds before: a desktop's folders and another program's login entry.
as_user mkdir -p "$home/.config/autostart"
as_user sh -c "printf '[Desktop Entry]\nType=Application\nName=Other\nExec=true\n' \
  > '$home/.config/autostart/other.desktop'"
snapshot() {
  (cd "$home" && find . -printf '%y %m %p %l\n' | sort &&
    find . -type f -exec md5sum {} + | sort -k 2)
}
snapshot > "$work/before"

status=0
as_user bash -c 'cd "$1" && scripts/run' _ "$work/src" > "$work/run.log" 2>&1 || status=$?
[ $status -eq 0 ] || { tail -n 40 "$work/run.log"; fail "scripts/run as a normal user exited $status"; }
grep -q "^Pellum is installed under $home/.local" "$work/run.log" || fail "no install line"
[ "$(grep -c "$home/.local/bin is not on your PATH" "$work/run.log")" -eq 1 ] ||
  { cat "$work/run.log"; fail "no one line saying that ~/.local/bin is not on PATH"; }
grep -q "opened while the button was still held: yes" "$work/run.log" ||
  { cat "$work/run.log"; fail "the demo did not show the menu while the button was held"; }
[ "$(head -c 4 "$work/src/build/demo/context-menu.png" | od -An -c | tr -d ' ')" = '211PNG' ] ||
  fail "the demo saved no PNG screenshot"
owner="$(find "$home/.local" -not -user "$user" | head -n 1)"
[ -z "$owner" ] || fail "not the user's own: $owner"

# Everything that a full build installs, and nothing else than the record and the caches.
cmake --install "$build" --prefix "$work/full" >/dev/null
(cd "$work/full" && find . -not -type d | sort) > "$work/full.list"
(cd "$home/.local" && find . -not -type d -not -name install-manifest.txt -not -name mimeinfo.cache |
  sort) > "$work/user.list"
diff "$work/full.list" "$work/user.list" > "$work/list.diff" ||
  { cat "$work/list.diff"; fail "scripts/run installs other files than a full build (< full, > scripts/run)"; }

# The menu entry names its program by its full path, and the agent answers from PATH.
grep -qx "Exec=$home/.local/bin/pellum-preferences" "$home/.local/share/applications/pellum.desktop" ||
  fail "the menu entry does not name its program by its full path"
out="$(as_user env PATH="$home/.local/bin:/usr/bin:/bin" Pellum_bg --version)" ||
  fail "Pellum_bg --version from PATH failed"
grep -q "^Pellum_bg [0-9]" <<<"$out" || fail "Pellum_bg --version printed $out"

# Settings and login entries as the window leaves them once the agent was started: ours for this
# install, ours for an install elsewhere, and the settings.
marker="$(sed -n 's/.*kMarkerKey = "\(.*\)";.*/\1/p' "$source_dir/src/framework/LoginWindow.h")"
[ -n "$marker" ] || fail "no marker key found in LoginWindow.h"
agent="$home/.local/lib/pellum/Pellum.prefPane/Contents/Resources/Pellum_bg.app"
elsewhere=/usr/lib/pellum/Pellum.prefPane/Contents/Resources/Pellum_bg.app
entry() {
  printf '[Desktop Entry]\nType=Application\nName=Pellum\nExec="%s/Contents/MacOS/Pellum_bg"\n%s=%s\n' \
    "$1" "$marker" "$1"
}
item() {
  printf '\t\t<dict>\n\t\t\t<key>Hide</key>\n\t\t\t<false/>\n\t\t\t<key>Path</key>\n'
  printf '\t\t\t<string>%s</string>\n\t\t</dict>\n' "$1"
}
as_user mkdir -p "$home/.config/pellum/defaults"
entry "$agent" > "$home/.config/autostart/pellum-login-0000000000000001.desktop"
entry "$elsewhere" > "$home/.config/autostart/pellum-login-0000000000000002.desktop"
{
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
  printf '\t<key>AutoLaunchedApplicationDictionary</key>\n\t<array>\n'
  item "$elsewhere"
  item "$agent"
  printf '\t</array>\n</dict>\n</plist>\n'
} > "$home/.config/pellum/defaults/loginwindow.plist"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n\t<key>secondsUntilActivated</key>\n\t<real>2</real>\n</dict>\n</plist>\n' \
  > "$home/.config/pellum/defaults/com.vantorel.pellum.plist"
chown -R "$user:" "$home/.config"

as_user bash -c 'cd "$1" && scripts/uninstall' _ "$work/src" > "$work/uninstall.log" 2>&1 ||
  { cat "$work/uninstall.log"; fail "scripts/uninstall failed"; }
[ ! -e "$home/.local" ] || { find "$home/.local"; fail "left under ~/.local after scripts/uninstall"; }
[ ! -e "$home/.config/autostart/pellum-login-0000000000000001.desktop" ] ||
  fail "the autostart entry of this install is left"
[ -e "$home/.config/autostart/pellum-login-0000000000000002.desktop" ] ||
  fail "the autostart entry of Pellum installed elsewhere was removed"
grep -qF "<string>$elsewhere</string>" "$home/.config/pellum/defaults/loginwindow.plist" ||
  fail "the login item of Pellum installed elsewhere was removed"
! grep -qF "<string>$agent</string>" "$home/.config/pellum/defaults/loginwindow.plist" ||
  fail "the login item of this install is left"
[ -e "$home/.config/pellum/defaults/com.vantorel.pellum.plist" ] ||
  fail "scripts/uninstall without --purge removed the settings"

# The other install's entry goes with that install; --purge then leaves the home as it was.
rm "$home/.config/autostart/pellum-login-0000000000000002.desktop"
as_user bash -c 'cd "$1" && scripts/uninstall --purge' _ "$work/src" >> "$work/uninstall.log" 2>&1 ||
  { cat "$work/uninstall.log"; fail "scripts/uninstall --purge failed"; }
snapshot > "$work/after"
diff "$work/before" "$work/after" > "$work/home.diff" ||
  { cat "$work/home.diff"; fail "the home is not as it was before scripts/run (< before, > after)"; }
# Daemons that forked away are reaped by init, which may take a moment: the dead do not count.
running="$(users_processes)"
[ -z "$running" ] || fail "still running as the user: $running"
echo "scripts/run as a normal user, scripts/uninstall and --purge: ok"
