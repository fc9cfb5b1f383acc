#!/usr/bin/env bash
# The commands that the docs give are ones a user can type: every `scripts/...`, `bench/...`,
# `tests/...` or `.ci/...` that they quote is a folder, a source file that is there, or a program
# of the tree that can be run (a measuring program is run from the build, build/bench-run/bench/).
# Usage: check-doc-commands.sh SOURCE_DIR
set -euo pipefail
cd "$1"
bad=0
while IFS=: read -r file line span; do
  path="${span%% *}"
  case "$path" in *'*'*) continue ;; esac
  if [ -d "$path" ]; then continue; fi
  case "${path##*/}" in
    *.*) [ -e "$path" ] && continue ;;
    *) [ -f "$path" ] && [ -x "$path" ] && continue ;;
  esac
  echo "$file:$line: \`$span\` is no command or file of the tree"
  bad=1
done < <(grep -onE '`(scripts|bench|tests|\.ci)/[^`]*`' README.md docs/*.md | sed 's/`//g')
exit $bad
