#!/usr/bin/env bash
# What each binary exports, against the lists kept beside this script: NAME.exports holds the
# dynamic symbols that NAME may export, demangled, one a line, with std::string for the standard
# string's long name (lines that begin with # are comments). A symbol more or less is printed, so
# that what a binary hands to others changes only on purpose. The linker's own symbols and the
# libraries' data copied into an executable (stdout@GLIBC_2.2.5) are not the binary's and are
# left out.
#
# The lists are those of the normal build. With PELLUM_SANITIZED=1 the sanitizers' runtime data
# copied into an executable is left out too, and so is what UBSan's type checks in the plug-in
# take from the host besides (the type information of the framework's classes it checks).
#
# The framework library exports the names of namespace pellum and their classes' tables and
# type information, and nothing else: no instance of the standard library's, no library's name
# (its version script, src/framework/pellum-framework.map, says so; this holds it to it).
#
# The pane's plug-in must also hold no code of the framework's, hidden or not: a process has one
# copy of it, the library, with one class registry and one current process.
#
# Usage: check-symbols.sh NM FRAMEWORK_LIBRARY PLUGIN LISTS_DIR NAME=BINARY...
set -euo pipefail
export LC_ALL=C
nm="$1" library="$2" plugin="$3" lists="$4"
shift 4
status=0

exports() {
  "$nm" -D --defined-only -C "$1" | sed -E 's/^[0-9a-f]* [A-Za-z] //' |
    { grep -v -e '@' -e '^__bss_start$' -e '^_edata$' -e '^_end$' || true; } |
    sed -e 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g' \
      -e 's/\[abi:cxx11\]//g' | sort -u
}
demangle() {
  if command -v c++filt >/dev/null; then c++filt; else cat; fi
}

for named in "$@"; do
  name="${named%%=*}" binary="${named#*=}"
  list="$lists/$name.exports"
  listed="$({ grep -v -e '^#' -e '^$' "$list" || true; } | sort -u)"
  built="$(exports "$binary")"
  if [ "${PELLUM_SANITIZED:-0}" = 1 ]; then
    built="$(comm -13 <(echo "$listed") <(echo "$built") |
      { grep -v -E -e '^__(asan|ubsan|lsan|sanitizer)_' -e '^typeinfo for ' || true; } |
      sort -u - <(comm -12 <(echo "$listed") <(echo "$built")) | sed '/^$/d')"
  fi
  if [ "$listed" != "$built" ]; then
    echo "$(basename "$binary") exports other symbols than $list lists:"
    comm -23 <(echo "$listed") <(echo "$built") | sed '/^$/d; s/^/  - not exported: /'
    comm -13 <(echo "$listed") <(echo "$built") | sed '/^$/d; s/^/  + not listed:   /'
    status=1
  fi
done

leaks="$("$nm" -D --defined-only -C "$library" | sed -E 's/^[0-9a-f]* [A-Za-z] //; s/@@?PELLUM_FRAMEWORK$//' |
  { grep -v -E -x -e PELLUM_FRAMEWORK -e 'pellum::.*' \
    -e '(typeinfo|typeinfo name|vtable|VTT|guard variable) for pellum::.*' || true; })"
if [ -n "$leaks" ]; then
  echo "$(basename "$library") exports names outside namespace pellum:"
  sed 's/^/  /' <<<"$leaks"
  status=1
fi

copies="$(comm -12 \
  <("$nm" --defined-only "$plugin" | awk 'NF == 3 {print $3}' | sort -u) \
  <("$nm" -D --defined-only "$library" | awk 'NF == 3 && $2 ~ /[TDBR]/ {print $3}' | sed 's/@.*//' |
    sort -u))"
if [ -n "$copies" ]; then
  echo "the pane's plug-in $plugin holds its own copy of the framework's:"
  demangle <<<"$copies" | sed 's/^/  /'
  status=1
fi

[ $status -ne 0 ] ||
  echo "each binary exports what its list says, the framework only its own names, and the plug-in holds none of it"
exit $status
