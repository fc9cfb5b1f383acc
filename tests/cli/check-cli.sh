#!/usr/bin/env bash
# Command-line manners of every program: --help and --version answer 0, an unknown option is
# named, with a usage line and 2, a program's manual page describes every option its --help
# lists, and the agent explains a Wayland session without X11 access.
# Usage: check-cli.sh MAN_DIR PROGRAM...
set -uo pipefail
fail() { echo "$*"; exit 1; }
man_dir="$1"
shift
for program in "$@"; do
  name="$(basename "$program")"
  out="$("$program" --version 2>&1)"; [ $? -eq 0 ] || fail "$name --version did not answer 0"
  grep -q "[0-9]\+\.[0-9]\+" <<<"$out" || fail "$name --version printed no version: $out"
  out="$("$program" --help 2>&1)"; [ $? -eq 0 ] || fail "$name --help did not answer 0"
  grep -q "^usage: $name" <<<"$out" || fail "$name --help printed no usage line: $out"
  out="$("$program" --no-such-option 2>&1)"; status=$?
  [ $status -eq 2 ] || fail "$name --no-such-option answered $status, not 2"
  grep -q "usage: $name" <<<"$out" || fail "$name printed no usage line for an unknown option"
  grep -q -- "--no-such-option" <<<"$out" || fail "$name did not name the unknown option: $out"
  page="$man_dir/$name.1"
  if [ -f "$page" ]; then
    for option in $("$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
      grep -qF -- "${option//-/\\-}" "$page" || fail "$page does not describe $option"
    done
  fi
  if [ "$name" = Pellum_bg ]; then
    out="$(env -u DISPLAY WAYLAND_DISPLAY=wayland-0 XDG_SESSION_TYPE=wayland "$program" 2>&1)"
    status=$?
    [ $status -eq 1 ] || fail "Pellum_bg under Wayland without X11 answered $status"
    [ "$(wc -l <<<"$out")" -eq 1 ] || fail "Pellum_bg under Wayland printed more than one line: $out"
    grep -q "Wayland session without X11 access" <<<"$out" || fail "no Wayland message: $out"
  fi
done
echo "command lines: ok"
