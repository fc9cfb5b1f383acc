#!/usr/bin/env bash
# The runner that every test goes through: the test sees a HOME, XDG folders and TMPDIR of its
# own, which are gone afterwards; its exit status comes through; a process it leaves running,
# even one in a session of its own, is ended and fails it. Usage: check-isolated-test.sh RUNNER
set -euo pipefail
runner="$1"
fail() { echo "$*"; exit 1; }
seen="$(mktemp)"
trap 'rm -f "$seen"' EXIT

"$runner" sh -c 'echo "$HOME $XDG_CONFIG_HOME $XDG_CACHE_HOME $XDG_RUNTIME_DIR $TMPDIR" > "$1"
  touch "$HOME/.left" "$TMPDIR/left"; trap "" TERM; kill -QUIT $$; echo no-quit' _ "$seen" &&
  fail "a test that SIGQUIT ended passed" || status=$?
[ "$status" -eq 131 ] || fail "SIGQUIT gave $status, not 131: the test did not have its default action"
read -r home config cache runtime tmp <"$seen"
case "$home" in "$HOME" | "") fail "the test had the caller's HOME: $home" ;; esac
for folder in "$home" "$config" "$cache" "$runtime" "$tmp"; do
  [ ! -e "$folder" ] || fail "left after the test: $folder"
done

status=0
"$runner" sh -c 'exit 77' || status=$?
[ "$status" -eq 77 ] || fail "a skipped test's 77 came out as $status"

status=0
out="$("$runner" sh -c 'setsid sleep 300 >/dev/null 2>&1 & echo $! > "$1"' _ "$seen")" || status=$?
[ "$status" -ne 0 ] || fail "a test that left a process running passed"
grep -q "left these running" <<<"$out" || fail "no word of the process left: $out"
left="$(cat "$seen")"
# Ended: gone, or a zombie until whoever adopted it reaps it.
state="$(awk '{ print $3 }' "/proc/$left/stat" 2>/dev/null || true)"
[ -z "$state" ] || [ "$state" = Z ] || { kill "$left"; fail "the process left, $left, still runs"; }
echo "isolated-test: ok"
