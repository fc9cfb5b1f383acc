#!/usr/bin/env bash
# What pellum-scenario says of a transcript it cannot run (status 2, "FILE:LINE: message" on
# stderr) and of one whose output is not the expected (status 1, a diff on stdout).
# Usage: check-scenario-errors.sh PELLUM_SCENARIO
set -uo pipefail
scenario="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# expect STATUS MESSAGE TRANSCRIPT: the transcript, run with --check, answers STATUS and prints
# MESSAGE (a fixed string) as one of its lines.
expect() {
  local status="$1" message="$2" file="$work/case.scn"
  printf '%s\n' "$3" >"$file"
  local out
  out="$("$scenario" --check "$file" 2>&1)"
  local got=$?
  if [ "$got" -ne "$status" ] || ! grep -qxF -- "$message" <<<"$out"; then
    echo "for:"; sed 's/^/  /' "$file"
    echo "expected status $status and the line: $message"
    echo "got status $got and:"; sed 's/^/  /' <<<"$out"
    failures=$((failures + 1))
  fi
}

expect 2 "$work/case.scn:2: no sound column \"3\"" 'start pane
at 0.1 pane select-sound 3
run 1'
expect 2 "$work/case.scn:2: no sound column \"0.5\"" 'start pane
at 0.1 pane select-sound 0.5
run 1'
expect 2 "$work/case.scn:2: no button \"help\"" 'start pane
at 0.1 pane click help
run 1'
expect 2 "$work/case.scn:1: unterminated quoted word" 'frontmost "Text Edit
start agent
run 1'
expect 2 "$work/case.scn:2: the input must end with a run line" 'start agent
at 0.1 press left'
expect 1 "-0.000 nothing" 'start agent
run 1
> 0.000 nothing'

[ "$failures" -eq 0 ] || exit 1
echo "transcript errors: ok"
