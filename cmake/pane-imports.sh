#!/usr/bin/env bash
# Lists what the pane's plug-in takes from the framework: each symbol the plug-in leaves
# undefined that the framework's archive defines. Writes PREFIX.list, the linker's dynamic list
# of them, and PREFIX.args, the linker options that make the host hold each and export only
# those. A file is written again only when it changes, so that the host is linked again only
# then. Usage: pane-imports.sh NM PLUGIN FRAMEWORK_ARCHIVE PREFIX
set -euo pipefail
nm="$1" plugin="$2" archive="$3" prefix="$4"

imports="$(comm -12 \
  <("$nm" -D --undefined-only "$plugin" | awk '{print $NF}' | sed 's/@.*//' | sort -u) \
  <("$nm" --defined-only --extern-only "$archive" | awk 'NF == 3 {print $3}' | sort -u))"

replace() {
  if cmp -s "$1.new" "$1"; then rm "$1.new"; else mv "$1.new" "$1"; fi
}
{
  echo "{"
  for symbol in $imports; do echo "  $symbol;"; done
  echo "};"
} >"$prefix.list.new"
replace "$prefix.list"
# The linker takes no empty list: a plug-in that takes nothing leaves the host exporting nothing.
{
  [ -z "$imports" ] || echo "--dynamic-list=$prefix.list"
  for symbol in $imports; do echo "--undefined=$symbol"; done
} >"$prefix.args.new"
replace "$prefix.args"
